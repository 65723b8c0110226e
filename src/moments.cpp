#include "moments.h"

namespace phylopart {

// Two passes: the deviations from the mean, not the raw squares, so that a
// pool whose distances are nearly all alike keeps the digits of their
// spread.
PoolSpread pool_spread(const double* d, std::size_t n, const int* index, std::size_t m) {
    PoolSpread spread;
    const std::size_t tips = index ? m : n;
    if (tips < 2) return spread;
    auto at = [&](std::size_t a, std::size_t b) {
        const std::size_t row = index ? static_cast<std::size_t>(index[a]) : a;
        const std::size_t column = index ? static_cast<std::size_t>(index[b]) : b;
        return d[row + n * column];
    };
    long double total = 0.0L;
    for (std::size_t b = 0; b < tips; ++b) {
        for (std::size_t a = 0; a < tips; ++a) {
            if (a != b) total += at(a, b);
        }
    }
    const double mean = static_cast<double>(total / (static_cast<long double>(tips) * (tips - 1)));
    long double squares = 0.0L, row_squares = 0.0L;
    for (std::size_t b = 0; b < tips; ++b) {
        long double row = 0.0L;
        for (std::size_t a = 0; a < tips; ++a) {
            if (a == b) continue;
            const long double deviation = static_cast<long double>(at(a, b)) - mean;
            row += deviation;
            squares += deviation * deviation;
        }
        row_squares += row * row;
    }
    spread.mean = mean;
    spread.squares = static_cast<double>(squares);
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

FormSums form_sums(const SpeciesColumns& z, const double* plot_sums, const FormCore& core) {
    const std::size_t k = z.plots;
    // C t, the core times the plots' sums: species i's full row sum of A is
    // sum_b z_bi (C t)_b.
    std::vector<double> core_sums(k);
    long double arrow_sum = 0.0L;
    if (core.arrow) {
        for (std::size_t b = 0; b < k; ++b) arrow_sum += static_cast<long double>(core.arrow[b]) * plot_sums[b];
    }
    for (std::size_t b = 0; b < k; ++b) {
        long double s = static_cast<long double>(core.diagonal[b]) * plot_sums[b];
        if (core.full) {
            for (std::size_t c = 0; c < k; ++c) s += static_cast<long double>(core.full[b + k * c]) * plot_sums[c];
        }
        if (core.arrow) {
            s += static_cast<long double>(core.arrow[b]) * plot_sums[core.arrow_plot];
            if (b == static_cast<std::size_t>(core.arrow_plot)) s += arrow_sum;
        }
        core_sums[b] = static_cast<double>(s);
    }
    long double sum = 0.0L, row_squares = 0.0L, diagonal_squares = 0.0L;
    for (std::size_t c = 0; c < z.species; ++c) {
        const int first = z.begin[c], last = z.begin[c + 1];
        long double diagonal = 0.0L, full_row = 0.0L, arrow_row = 0.0L, in_arrow_plot = 0.0L;
        for (int u = first; u < last; ++u) {
            const std::size_t a = static_cast<std::size_t>(z.plot[u]);
            const double x = z.value[u];
            diagonal += static_cast<long double>(core.diagonal[a]) * x * x;
            full_row += static_cast<long double>(core_sums[a]) * x;
            if (core.full) {
                for (int v = first; v < last; ++v) {
                    const std::size_t b = static_cast<std::size_t>(z.plot[v]);
                    diagonal += static_cast<long double>(core.full[a + k * b]) * x * z.value[v];
                }
            }
            if (core.arrow) {
                arrow_row += static_cast<long double>(core.arrow[a]) * x;
                if (a == static_cast<std::size_t>(core.arrow_plot)) in_arrow_plot = x;
            }
        }
        diagonal += 2.0L * in_arrow_plot * arrow_row;
        const long double row = full_row - diagonal;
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

}  // namespace phylopart
