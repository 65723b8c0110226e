// The one-pass checks of a community table: the same faults, totals,
// richness and species on a dense table and on its column-compressed form,
// on any number of threads, over more plots than one thread's share.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "table_checks.h"

namespace {

using phylopart::TableCheck;
using phylopart::TableView;

// Column j owns positions begin[j] up to, not including, begin[j + 1] of plot and value, so begin
// has one element more than there are columns. A view built on it takes raw pointers into these
// vectors, so the struct must outlive the view.
struct Compact {
    std::vector<int> begin, plot;
    std::vector<double> value;
};

Compact compact(const std::vector<double>& dense, std::size_t rows, std::size_t columns) {
    Compact c;
    c.begin.push_back(0);
    for (std::size_t j = 0; j < columns; ++j) {
        for (std::size_t r = 0; r < rows; ++r) {
            const double x = dense[j * rows + r];
            // NaN compares unequal to 0.0, so a missing cell is kept as an entry, as are negative
            // and infinite ones; only zeros of either sign are dropped.
            if (x == 0.0) continue;
            c.plot.push_back(static_cast<int>(r));
            c.value.push_back(x);
        }
        // Pushed for an empty column too, which then has equal begin and end.
        c.begin.push_back(static_cast<int>(c.plot.size()));
    }
    return c;
}

TableCheck run(const TableView& t, bool whole, int threads) {
    TableCheck check;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(phylopart::check_table(t, whole, threads, InterruptPoll{}, check));
    return check;
}

void expect_same(const TableCheck& a, const TableCheck& b) {
    EXPECT_EQ(a.plot_faults, b.plot_faults);
    EXPECT_EQ(a.faults, b.faults);
    EXPECT_EQ(a.richness, b.richness);
    EXPECT_EQ(a.held, b.held);
    EXPECT_EQ(a.presences, b.presences);
    // Fatal, since the loop below indexes b.totals by the length of a.totals.
    ASSERT_EQ(a.totals.size(), b.totals.size());
    for (std::size_t r = 0; r < a.totals.size(); ++r) {
        // NaN never equals itself, so a plot whose total is NaN needs its own test; the other
        // totals must match exactly.
        if (std::isnan(a.totals[r])) {
            EXPECT_TRUE(std::isnan(b.totals[r]));
        } else {
            EXPECT_EQ(a.totals[r], b.totals[r]);
        }
    }
}

TEST(TableChecks, DenseAndCompactAgreeOnAnyThreads) {
    const std::size_t rows = 10000, columns = 7;
    std::mt19937 rng(3);
    // A mean of 0.4 leaves about 67% of the cells zero (e^-0.4).
    std::poisson_distribution<int> count(0.4);
    std::vector<double> dense(rows * columns);
    for (double& x : dense) x = count(rng);
    for (std::size_t r = 0; r < rows; ++r) dense[6 * rows + r] = 0.0;  // a species no plot holds
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Cells are stored column by column, so this is plot 17 of species 0. Each bad value goes to a
    // different plot, which lets the fault bits be checked one plot at a time.
    dense[0 * rows + 17] = nan;
    dense[1 * rows + 4500] = -1.0;
    dense[2 * rows + 8999] = 2.5;
    dense[3 * rows + 6000] = -inf;
    TableView view;
    view.rows = rows;
    view.columns = columns;
    view.dense = dense.data();
    const TableCheck one = run(view, true, 1);
    EXPECT_EQ(one.plot_faults[17], phylopart::fault_missing);
    EXPECT_EQ(one.plot_faults[4500], phylopart::fault_negative);
    EXPECT_EQ(one.plot_faults[8999], phylopart::fault_fractional);
    // Minus infinity sets both bits.
    EXPECT_EQ(one.plot_faults[6000], phylopart::fault_infinite | phylopart::fault_negative);
    EXPECT_EQ(one.faults, phylopart::fault_missing | phylopart::fault_negative | phylopart::fault_fractional |
                              phylopart::fault_infinite);
    EXPECT_EQ(one.held, (std::vector<unsigned char>{1, 1, 1, 1, 1, 1, 0}));
    EXPECT_FALSE(one.presences);
    // With whole false, the 2.5 in this plot is no fault.
    EXPECT_EQ(run(view, false, 1).plot_faults[8999], 0);
    for (int threads : {2, 3, 8}) expect_same(run(view, true, threads), one);
    const Compact c = compact(dense, rows, columns);
    TableView sparse;
    sparse.rows = rows;
    sparse.columns = columns;
    sparse.column_begin = c.begin.data();
    sparse.value_plot = c.plot.data();
    sparse.value = c.value.data();
    expect_same(run(sparse, true, 1), one);
}

TEST(TableChecks, TotalsOnlyOverflowBeyondTheDoubles) {
    const double big = std::numeric_limits<double>::max();
    // Plot 0 holds big in both species and plot 1 holds 1.0 in both. The inputs are finite, so the
    // infinity expected for plot 0 comes from the sum big + big, while plot 1 adds up to 2.
    std::vector<double> dense = {big, 1.0, big, 1.0};  // 2 plots x 2 species
    TableView view;
    view.rows = 2;
    view.columns = 2;
    view.dense = dense.data();
    const TableCheck check = run(view, false, 2);
    EXPECT_TRUE(std::isinf(check.totals[0]));
    EXPECT_EQ(check.totals[1], 2.0);
    EXPECT_EQ(check.richness, (std::vector<int>{2, 2}));
    EXPECT_FALSE(check.presences);
}

}  // namespace
