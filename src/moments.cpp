#include "moments.h"

#include <algorithm>

namespace phylopart {

namespace {

// to += from * x over n numbers, four at a time so that the compiler can
// pair them into vector operations without a loop vectoriser.
void add_scaled(double* __restrict to, const double* __restrict from, double x, std::size_t n) {
    std::size_t a = 0;
    for (; a + 4 <= n; a += 4) {
        to[a] += from[a] * x;
        to[a + 1] += from[a + 1] * x;
        to[a + 2] += from[a + 2] * x;
        to[a + 3] += from[a + 3] * x;
    }
    for (; a < n; ++a) to[a] += from[a] * x;
}

}  // namespace

// One pass over the pairs of distinct tips, each once, on distances less
// a shift near their mean (the mean of one tip's distances), so that a pool
// whose distances are nearly all alike keeps the digits of their spread;
// the sums about the mean follow exactly from those about the shift.
PoolSpread pool_spread(const double* d, std::size_t n, const int* index, std::size_t m) {
    PoolSpread spread;
    const std::size_t tips = index ? m : n;
    if (tips < 2) return spread;
    auto column_of = [&](std::size_t b) { return d + n * (index ? static_cast<std::size_t>(index[b]) : b); };
    auto row_of = [&](std::size_t a) { return index ? static_cast<std::size_t>(index[a]) : a; };
    double shift = 0.0;
    for (std::size_t a = 1; a < tips; ++a) shift += column_of(0)[row_of(a)];
    shift /= static_cast<double>(tips - 1);
    std::vector<double> rows(tips, 0.0);
    long double total = 0.0L, squares = 0.0L;
    for (std::size_t b = 0; b + 1 < tips; ++b) {
        const double* column = column_of(b);
        double column_total = 0.0, column_squares = 0.0;
        for (std::size_t a = b + 1; a < tips; ++a) {
            const double e = column[row_of(a)] - shift;
            column_total += e;
            column_squares += e * e;
            rows[a] += e;
        }
        rows[b] += column_total;
        total += column_total;
        squares += column_squares;
    }
    const long double pairs = static_cast<long double>(tips) * (tips - 1);
    // Over ordered pairs: twice the sums over the unordered ones.
    const long double offset = 2.0L * total / pairs;
    long double row_squares = 0.0L;
    for (std::size_t a = 0; a < tips; ++a) {
        const long double row = rows[a] - (tips - 1) * offset;
        row_squares += row * row;
    }
    spread.mean = static_cast<double>(shift + offset);
    spread.squares = static_cast<double>(2.0L * squares - pairs * offset * offset);
    spread.row_squares = static_cast<double>(row_squares);
    return spread;
}

void plot_products(const SpeciesColumns& z, int count, double* out) {
    const std::size_t k = z.plots, cells = k * k;
    for (std::size_t i = 0; i < static_cast<std::size_t>(count) * cells; ++i) out[i] = 0.0;
    for (std::size_t c = 0; c < z.species; ++c) {
        for (int u = z.begin[c]; u < z.begin[c + 1]; ++u) {
            const std::size_t a = static_cast<std::size_t>(z.plot[u]);
            const double x = z.value[u], x2 = x * x;
            const double powers[] = {x, x2, x2 * x, x2};
            for (int v = z.begin[c]; v < z.begin[c + 1]; ++v) {
                const std::size_t b = static_cast<std::size_t>(z.plot[v]);
                const double y = z.value[v];
                const double others[] = {y, y, y, y * y};
                for (int p = 0; p < count; ++p) out[p * cells + a + k * b] += powers[p] * others[p];
            }
        }
    }
}

CoreTraces core_traces(const SpeciesColumns& z, const double* gram, const double* diagonal, const double* full,
                       double constant) {
    const std::size_t k = z.plots;
    // H = F G: for a constant core c (J - I), c (1 1' G - G); else by way
    // of Y = F Z, each species' column the sum of the core's columns of its
    // plots, and H = Y Z', plot by plot, a species' column of Y added to H
    // as soon as it is formed, while it is in cache.
    std::vector<double> h(k * k, 0.0);
    if (!full) {
        for (std::size_t b = 0; b < k; ++b) {
            double column = 0.0;
            for (std::size_t a = 0; a < k; ++a) column += gram[a + k * b];
            for (std::size_t a = 0; a < k; ++a) h[a + k * b] = constant * (column - gram[a + k * b]);
        }
    } else {
        std::vector<double> column(k);
        for (std::size_t c = 0; c < z.species; ++c) {
            std::fill(column.begin(), column.end(), 0.0);
            for (int u = z.begin[c]; u < z.begin[c + 1]; ++u) {
                add_scaled(column.data(), full + k * static_cast<std::size_t>(z.plot[u]), z.value[u], k);
            }
            for (int u = z.begin[c]; u < z.begin[c + 1]; ++u) {
                add_scaled(h.data() + k * static_cast<std::size_t>(z.plot[u]), column.data(), z.value[u], k);
            }
        }
    }
    // With D the diagonal core: tr(DGDG) = sum g_a g_b G_ab^2, tr(DGFG) =
    // sum g_a G_ab H_ba, tr(FGFG) = sum H_ab H_ba.
    long double within = 0.0L, cross = 0.0L, between = 0.0L;
    for (std::size_t b = 0; b < k; ++b) {
        double w = 0.0, c = 0.0, f = 0.0;
        for (std::size_t a = 0; a < k; ++a) {
            const double g = gram[a + k * b];
            w += diagonal[a] * g * g;
            c += diagonal[a] * g * h[b + k * a];
            f += h[a + k * b] * h[b + k * a];
        }
        within += static_cast<long double>(w) * diagonal[b];
        cross += c;
        between += f;
    }
    CoreTraces traces;
    traces.within = static_cast<double>(within);
    traces.cross = static_cast<double>(cross);
    traces.between = static_cast<double>(between);
    return traces;
}

FormSums form_sums(const SpeciesColumns& z, const double* plot_sums, const FormCore& core) {
    const std::size_t k = z.plots;
    // C t, the core times the plots' sums: species i's full row sum of A is
    // sum_b z_bi (C t)_b.
    std::vector<double> core_sums(k);
    double arrow_sum = 0.0;
    if (core.arrow) {
        for (std::size_t b = 0; b < k; ++b) arrow_sum += core.arrow[b] * plot_sums[b];
    }
    for (std::size_t b = 0; b < k; ++b) {
        double s = core.diagonal[b] * plot_sums[b];
        if (core.full) {
            for (std::size_t c = 0; c < k; ++c) s += core.full[b + k * c] * plot_sums[c];
        }
        if (core.arrow) {
            s += core.arrow[b] * plot_sums[core.arrow_plot];
            if (b == static_cast<std::size_t>(core.arrow_plot)) s += arrow_sum;
        }
        core_sums[b] = s;
    }
    // Each species' terms in doubles (a few, one a plot that holds it or a
    // pair of them), their sums over the species in long doubles.
    long double sum = 0.0L, row_squares = 0.0L, diagonal_squares = 0.0L;
    for (std::size_t c = 0; c < z.species; ++c) {
        const int first = z.begin[c], last = z.begin[c + 1];
        double diagonal = 0.0, full_row = 0.0, arrow_row = 0.0, in_arrow_plot = 0.0;
        for (int u = first; u < last; ++u) {
            const std::size_t a = static_cast<std::size_t>(z.plot[u]);
            const double x = z.value[u];
            diagonal += core.diagonal[a] * x * x;
            full_row += core_sums[a] * x;
            if (core.full) {
                const double* column = core.full + k * a;
                double paired = 0.0;
                for (int v = first; v < last; ++v) paired += column[z.plot[v]] * z.value[v];
                diagonal += paired * x;
            }
            if (core.arrow) {
                arrow_row += core.arrow[a] * x;
                if (a == static_cast<std::size_t>(core.arrow_plot)) in_arrow_plot = x;
            }
        }
        diagonal += 2.0 * in_arrow_plot * arrow_row;
        const long double row = static_cast<long double>(full_row) - diagonal;
        sum += row;
        row_squares += row * row;
        diagonal_squares += diagonal * diagonal;
    }
    FormSums sums;
    sums.sum = static_cast<double>(sum);
    sums.row_squares = static_cast<double>(row_squares);
    sums.diagonal_squares = static_cast<double>(diagonal_squares);
    return sums;
}

GlobalSums global_sums(const SpeciesColumns& z, const double* plot_sums, const double* weights, bool presence_pairs,
                       double constant) {
    const std::size_t k = z.plots;
    std::vector<double> gram(k * k);
    plot_products(z, 1, gram.data());
    bool every_plot = true;
    double total = 0.0;
    for (std::size_t a = 0; a < k; ++a) {
        every_plot = every_plot && weights[a] != 0.0;
        total += plot_sums[a];
    }
    // The between core: the constant off the diagonal in closed form, else
    // in full over the pairs of weighted plots.
    const bool closed = !presence_pairs && every_plot;
    std::vector<double> full, core_sums(k);
    if (!closed) {
        full.assign(k * k, 0.0);
        for (std::size_t b = 0; b < k; ++b) {
            if (weights[b] == 0.0) continue;
            for (std::size_t a = 0; a < k; ++a) {
                if (a == b || weights[a] == 0.0) continue;
                full[a + k * b] =
                    presence_pairs ? 1.0 / (2.0 * (plot_sums[a] * plot_sums[b] - gram[a + k * b])) : constant;
            }
        }
    }
    for (std::size_t b = 0; b < k; ++b) {
        double s = 0.0;
        if (closed) {
            s = constant * (total - plot_sums[b]);
        } else {
            for (std::size_t c = 0; c < k; ++c) s += full[b + k * c] * plot_sums[c];
        }
        core_sums[b] = s;
    }
    // W and B in one pass over the species, with their cross sums for
    // W + B; each species' terms in doubles, their sums in long doubles.
    long double sum_w = 0.0L, sum_b = 0.0L, rows_ww = 0.0L, rows_bb = 0.0L, rows_wb = 0.0L;
    long double diagonals_ww = 0.0L, diagonals_bb = 0.0L, diagonals_wb = 0.0L;
    for (std::size_t c = 0; c < z.species; ++c) {
        const int first = z.begin[c], last = z.begin[c + 1];
        double diagonal_w = 0.0, full_w = 0.0, diagonal_b = 0.0, full_b = 0.0, values = 0.0, squares = 0.0;
        for (int u = first; u < last; ++u) {
            const std::size_t a = static_cast<std::size_t>(z.plot[u]);
            const double x = z.value[u];
            diagonal_w += weights[a] * x * x;
            full_w += weights[a] * plot_sums[a] * x;
            full_b += core_sums[a] * x;
            values += x;
            squares += x * x;
            if (!closed) {
                const double* column = full.data() + k * a;
                double paired = 0.0;
                for (int v = first; v < last; ++v) paired += column[z.plot[v]] * z.value[v];
                diagonal_b += paired * x;
            }
        }
        if (closed) diagonal_b = constant * (values * values - squares);
        const long double row_w = static_cast<long double>(full_w) - diagonal_w;
        const long double row_b = static_cast<long double>(full_b) - diagonal_b;
        sum_w += row_w;
        sum_b += row_b;
        rows_ww += row_w * row_w;
        rows_bb += row_b * row_b;
        rows_wb += row_w * row_b;
        diagonals_ww += static_cast<long double>(diagonal_w) * diagonal_w;
        diagonals_bb += static_cast<long double>(diagonal_b) * diagonal_b;
        diagonals_wb += static_cast<long double>(diagonal_w) * diagonal_b;
    }
    GlobalSums sums;
    const long double sum[3] = {sum_w, sum_b, sum_w + sum_b};
    const long double rows[3] = {rows_ww, rows_bb, rows_ww + 2.0L * rows_wb + rows_bb};
    const long double diagonals[3] = {diagonals_ww, diagonals_bb, diagonals_ww + 2.0L * diagonals_wb + diagonals_bb};
    for (int f = 0; f < 3; ++f) {
        sums.forms[f].sum = static_cast<double>(sum[f]);
        sums.forms[f].row_squares = static_cast<double>(rows[f]);
        sums.forms[f].diagonal_squares = static_cast<double>(diagonals[f]);
    }
    const CoreTraces traces = core_traces(z, gram.data(), weights, closed ? nullptr : full.data(), constant);
    sums.traces[0] = traces.within;
    sums.traces[1] = traces.between;
    sums.traces[2] = traces.within + 2.0 * traces.cross + traces.between;
    return sums;
}

}  // namespace phylopart
