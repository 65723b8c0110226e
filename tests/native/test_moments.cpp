// The sums behind the tips test's moments against the species x species
// matrices they stand for: the pool's spread from every pair of tips, and
// the sums of a form A = Z' C Z (diagonal, full and arrow cores) and its
// traces from A itself, on a small random table with a plot holding a
// single species and a species that no plot holds.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "moments.h"

namespace {

using phylopart::SpeciesColumns;

// A small plots x species table held twice: dense for the brute-force sums, and as compressed
// columns for the library. Species i owns the entries begin[i] up to but not including begin[i +
// 1] of plot and value, so begin has species + 1 offsets.
struct Table {
    std::size_t plots = 5, species = 7;
    std::vector<double> dense;  // plots x species, column-major
    std::vector<int> begin, plot;
    std::vector<double> value;
    // Lends pointers into this table's vectors, so the view is valid only while the table lives
    // and its vectors are not resized.
    SpeciesColumns view() const {
        SpeciesColumns z;
        z.plots = plots;
        z.species = species;
        z.begin = begin.data();
        z.plot = plot.data();
        z.value = value.data();
        return z;
    }
    double at(std::size_t a, std::size_t i) const { return dense[a + plots * i]; }
};

Table random_table() {
    Table t;
    // The seed fixes the generator, but the standard leaves the distribution's algorithm to the
    // library, so the drawn values may differ between platforms. The pattern of zeros does not
    // depend on them.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(0.1, 3.0);
    t.dense.assign(t.plots * t.species, 0.0);
    for (std::size_t i = 0; i < t.species; ++i) {
        for (std::size_t a = 0; a < t.plots; ++a) {
            if (i == 6) continue;                  // held by no plot
            // Species 2 passes the modulo test below for plot 4, as (4 + 4) % 3 is 2, so the plot
            // does get its one species.
            if (a == 4 && i != 2) continue;        // plot 4 holds species 2 alone
            if ((a + 2 * i) % 3 == 0) continue;
            t.dense[a + t.plots * i] = uniform(random);
        }
    }
    // Offsets come out as 0, 2, 5, 9, 11, 14, 17, 17: the repeated 17 is the empty column of
    // species 6. Held values are at least 0.1, so testing for exactly 0 tells them from absences.
    t.begin.push_back(0);
    for (std::size_t i = 0; i < t.species; ++i) {
        for (std::size_t a = 0; a < t.plots; ++a) {
            if (t.at(a, i) == 0.0) continue;
            t.plot.push_back(static_cast<int>(a));
            t.value.push_back(t.at(a, i));
        }
        t.begin.push_back(static_cast<int>(t.plot.size()));
    }
    return t;
}

std::vector<double> plot_sums(const Table& t) {
    std::vector<double> sums(t.plots, 0.0);
    for (std::size_t i = 0; i < t.species; ++i) {
        for (std::size_t a = 0; a < t.plots; ++a) sums[a] += t.at(a, i);
    }
    return sums;
}

// The dense core of a FormCore.
std::vector<double> dense_core(const phylopart::FormCore& core, std::size_t k) {
    // The parts add up, so a full core with entries on its own diagonal would add to
    // core.diagonal. The diagonal is read without a null check and must be set; full and arrow may
    // be null.
    std::vector<double> c(k * k, 0.0);
    for (std::size_t a = 0; a < k; ++a) {
        c[a + k * a] += core.diagonal[a];
        for (std::size_t b = 0; b < k; ++b) {
            if (core.full) c[a + k * b] += core.full[a + k * b];
        }
        // The arrow fills one row and the matching column, which keeps C symmetric. With k = 5 and
        // arrow_plot = 2, arrow[0] goes to c[10] and c[2]. The arrow's own plot is skipped, since
        // both writes would land on the same diagonal entry.
        if (core.arrow && a != static_cast<std::size_t>(core.arrow_plot)) {
            c[a + k * core.arrow_plot] += core.arrow[a];
            c[core.arrow_plot + k * a] += core.arrow[a];
        }
    }
    return c;
}

// A = Z' C Z, species x species.
std::vector<double> form_matrix(const Table& t, const std::vector<double>& c) {
    const std::size_t k = t.plots, m = t.species;
    std::vector<double> form(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t a = 0; a < k; ++a)
                for (std::size_t b = 0; b < k; ++b) form[i + m * j] += t.at(a, i) * c[a + k * b] * t.at(b, j);
    return form;
}

// Takes the wanted sums straight from A: sum and row_squares use off-diagonal entries only, with
// each pair of species counted in both orders, while the diagonal enters through diagonal_squares
// alone.
void expect_sums_of(const Table& t, const phylopart::FormCore& core) {
    const std::size_t m = t.species;
    const std::vector<double> form = form_matrix(t, dense_core(core, t.plots));
    double sum = 0.0, row_squares = 0.0, diagonal_squares = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            if (j != i) row += form[i + m * j];
        }
        sum += row;
        row_squares += row * row;
        diagonal_squares += form[i + m * i] * form[i + m * i];
    }
    const std::vector<double> sums_of_plots = plot_sums(t);
    const phylopart::FormSums got = phylopart::form_sums(t.view(), sums_of_plots.data(), core);
    // The sum can be negative when the core has negative entries, so its tolerance needs the
    // absolute value; the other two are sums of squares.
    EXPECT_NEAR(got.sum, sum, 1e-12 * std::fabs(sum));
    EXPECT_NEAR(got.row_squares, row_squares, 1e-12 * row_squares);
    EXPECT_NEAR(got.diagonal_squares, diagonal_squares, 1e-12 * diagonal_squares);
}

TEST(PoolSpread, SumsOfEveryPairOfTipsAboutTheirMean) {
    const std::size_t n = 6;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> uniform(100.0, 100.5);  // nearly alike: the spread's digits count
    std::vector<double> d(n * n, 0.0);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < a; ++b) d[a + n * b] = d[b + n * a] = uniform(random);
    // Out of order on purpose of coverage: position 0 of the subset is tip 4, so rows and columns
    // must both go through the index.
    const std::vector<int> index = {4, 0, 5, 2};
    for (const bool subset : {false, true}) {
        const std::size_t tips = subset ? index.size() : n;
        auto at = [&](std::size_t a, std::size_t b) {
            return subset ? d[index[a] + n * index[b]] : d[a + n * b];
        };
        double mean = 0.0;
        for (std::size_t a = 0; a < tips; ++a)
            for (std::size_t b = 0; b < tips; ++b)
                if (a != b) mean += at(a, b);
        // Ordered pairs: 6 * 5 = 30 for the whole pool, 4 * 3 = 12 for the subset. The squares
        // below count each pair twice in the same way.
        mean /= static_cast<double>(tips * (tips - 1));
        double squares = 0.0, row_squares = 0.0;
        for (std::size_t a = 0; a < tips; ++a) {
            double row = 0.0;
            for (std::size_t b = 0; b < tips; ++b) {
                if (a == b) continue;
                row += at(a, b) - mean;
                squares += (at(a, b) - mean) * (at(a, b) - mean);
            }
            row_squares += row * row;
        }
        // A null index with count 0 stands for the whole pool.
        const phylopart::PoolSpread got =
            phylopart::pool_spread(d.data(), n, subset ? index.data() : nullptr, subset ? index.size() : 0);
        EXPECT_NEAR(got.mean, mean, 1e-13 * mean);
        // Looser than the mean's bound, because deviations below 0.5 are left after subtracting
        // values near 100, which costs leading digits.
        EXPECT_NEAR(got.squares, squares, 1e-9 * squares);
        EXPECT_NEAR(got.row_squares, row_squares, 1e-9 * row_squares + 1e-20);
    }
    // A single tip has no pairs, so its squares must be exactly 0 although tips * (tips - 1) is 0
    // too.
    EXPECT_EQ(phylopart::pool_spread(d.data(), n, index.data(), 1).squares, 0.0);
}

TEST(PlotProducts, SumsOfPowersOverTheSpecies) {
    const Table t = random_table();
    const std::size_t k = t.plots;
    std::vector<double> out(4 * k * k);
    phylopart::plot_products(t.view(), 4, out.data());
    // Block p of the output holds these powers, the first for the row plot a and the second for
    // the column plot b. Blocks 1 and 2 are therefore not symmetric: swapping a and b changes
    // which plot is squared or cubed.
    const int powers[4][2] = {{1, 1}, {2, 1}, {3, 1}, {2, 2}};
    for (int p = 0; p < 4; ++p)
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = 0; b < k; ++b) {
                double want = 0.0;
                for (std::size_t i = 0; i < t.species; ++i) {
                    want += std::pow(t.at(a, i), powers[p][0]) * std::pow(t.at(b, i), powers[p][1]);
                }
                // Plots 2 and 4 share no species, so their sum is 0 and a purely relative
                // tolerance would leave no room; hence the 1 + want.
                EXPECT_NEAR(out[p * k * k + a + k * b], want, 1e-12 * (1 + want)) << p << " " << a << " " << b;
            }
}

TEST(FormSums, DiagonalFullAndArrowCoresAgainstTheirSpeciesMatrix) {
    const Table t = random_table();
    const std::size_t k = t.plots;
    const std::vector<double> diagonal = {0.5, 1.5, 0.25, 2.0, 1.0};
    // Symmetric with a zero diagonal, for example 0.1 * 3 + 0.3 * 1 = 0.6 between plots 2 and 1.
    std::vector<double> full(k * k, 0.0);
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < a; ++b) full[a + k * b] = full[b + k * a] = 0.1 * (a + 1) + 0.3 * b;
    const std::vector<double> arrow = {0.7, -0.4, 0.0, 1.1, -0.2};  // 0 at the arrow's own plot
    phylopart::FormCore core;
    core.diagonal = diagonal.data();
    expect_sums_of(t, core);
    core.full = full.data();
    expect_sums_of(t, core);
    // Cleared before the arrow is set, so the third check covers diagonal plus arrow without the
    // full part.
    core.full = nullptr;
    core.arrow_plot = 2;
    core.arrow = arrow.data();
    expect_sums_of(t, core);
}

TEST(GlobalSums, TracesOfTheCoresWithTheGramMatrix) {
    const Table t = random_table();
    const std::size_t k = t.plots;
    const std::vector<double> sums_of_plots = plot_sums(t);
    // Every plot (the constant core in closed form), then plot 4 left out.
    for (const std::vector<double>& weights : {std::vector<double>{0.5, 1.5, 0.25, 2.0, 1.0},
                                               std::vector<double>{0.5, 1.5, 0.25, 2.0, 0.0}})
    for (const bool presence_pairs : {false, true}) {
        const phylopart::GlobalSums got =
            phylopart::global_sums(t.view(), sums_of_plots.data(), weights.data(), presence_pairs, 0.5);
        // Declared inside the loops so that full starts at zero for each case; entries of plots
        // with weight 0 are never written. The zero vector gives the pairs-only core the diagonal
        // that dense_core reads.
        std::vector<double> gram(k * k, 0.0), full(k * k, 0.0), zero(k, 0.0);
        phylopart::plot_products(t.view(), 1, gram.data());
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = 0; b < k; ++b)
                if (a != b && weights[a] != 0.0 && weights[b] != 0.0) {
                    // The product of plot sums less the Gram entry is the sum of x_ai * x_bj over
                    // different species i and j. It is positive here, since only plot 4 holds a
                    // single species and no two plots hold just the same one.
                    full[a + k * b] = presence_pairs
                                          ? 1.0 / (2.0 * (sums_of_plots[a] * sums_of_plots[b] - gram[a + k * b]))
                                          : 0.5;
                }
        // In the order of got.traces and got.forms: diagonal alone, pairs alone, then both
        // together.
        phylopart::FormCore cores[3];
        cores[0].diagonal = weights.data();
        cores[1].diagonal = zero.data();
        cores[1].full = full.data();
        cores[2].diagonal = weights.data();
        cores[2].full = full.data();
        for (int f = 0; f < 3; ++f) {
            // tr(CGCG) is the sum of the squares of every entry of A.
            const std::vector<double> form = form_matrix(t, dense_core(cores[f], k));
            double squares = 0.0;
            for (double x : form) squares += x * x;
            EXPECT_NEAR(got.traces[f], squares, 1e-12 * squares) << presence_pairs << " " << f;
            // The forms are compared with form_sums rather than with A, so this part leans on the
            // FormSums test above.
            const phylopart::FormSums alone = phylopart::form_sums(t.view(), sums_of_plots.data(), cores[f]);
            EXPECT_NEAR(got.forms[f].sum, alone.sum, 1e-12 * std::fabs(alone.sum));
            EXPECT_NEAR(got.forms[f].row_squares, alone.row_squares, 1e-12 * alone.row_squares);
            EXPECT_NEAR(got.forms[f].diagonal_squares, alone.diagonal_squares, 1e-12 * alone.diagonal_squares);
        }
    }
}

}  // namespace
