// The double-precision diversity partition against a long-double rendering
// of its definitions, and its guarantees: the same bits on any number of
// threads, species shuffled through the index or in another table order,
// empty plots, interrupts, which work gains a thread, and the one-pass check
// of the distances.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "diversity.h"

namespace {

using phylopart::DiversityInput;
using phylopart::DiversityOutput;
using phylopart::DiversityStatus;
using phylopart::Weights;

// One input table with its distance matrix, owned here and lent by pointer to the partition
// through input_of(). The reference code reads dist by table species directly, so it agrees with
// the partition only while index is the identity, as random_case() leaves it.
struct Case {
    std::size_t n_plots, n_species;
    // The count of species s in plot p is comm[p + s * n_plots]; with 12 plots, plot 3 of species
    // 1 is at 15.
    std::vector<double> comm;  // plots x species, column-major
    std::vector<double> dist;  // species x species
    // index[s] is the row and column of dist that belongs to table column s. Whoever moves a
    // column has to move its entry too, as reorder_columns() does.
    std::vector<int> index;
};

// Builds a case from the generator alone, so a fixed seed repeats it. Species are random points in
// the unit square and dist holds their Euclidean distances, which gives a zero diagonal and no
// distance above the square root of 2.
Case random_case(std::mt19937& rng, std::size_t n_plots, std::size_t n_species, double density) {
    Case c{n_plots, n_species, std::vector<double>(n_plots * n_species), {}, {}};
    std::bernoulli_distribution present(density);
    std::uniform_int_distribution<int> count(1, 9);
    // A count is drawn only for a present cell, so how many numbers the table takes from rng
    // depends on its content. Inserting a draw before this line changes the rest of the case, and
    // the later cases of the same generator.
    for (double& v : c.comm) v = present(rng) ? count(rng) : 0.0;
    std::uniform_real_distribution<double> coordinate(0.0, 1.0);
    std::vector<double> x(n_species), y(n_species);
    for (std::size_t s = 0; s < n_species; ++s) x[s] = coordinate(rng), y[s] = coordinate(rng);
    c.dist.resize(n_species * n_species);
    for (std::size_t i = 0; i < n_species; ++i) {
        for (std::size_t j = 0; j < n_species; ++j) {
            // Swapping i and j only flips the signs of the differences, which hypot ignores, so
            // the matrix is symmetric to the bit and not merely within rounding.
            c.dist[i + j * n_species] = std::hypot(x[i] - x[j], y[i] - y[j]);
        }
    }
    for (std::size_t s = 0; s < n_species; ++s) c.index.push_back(static_cast<int>(s));
    return c;
}

// Result buffers, with `out` pointing into them. A copy would still point into the buffers of the
// object it was copied from, so this is handed around by reference.
struct Outputs {
    std::vector<double> richness, total, D, M, B, P;
    std::vector<double> between[4], pairwise[4], plot_means[4];
    DiversityOutput out;

    // With `means`, each plot's mean indices; without `pairs`, no pair output.
    Outputs(std::size_t n_plots, bool means, bool pairs) : Outputs(n_plots) {
        // The delegated constructor has already sized and wired the pair buffers. This one adds
        // the plot means or takes the pair pointers away again; the buffers themselves stay
        // allocated and keep their fill.
        for (int k = 0; k < 4; ++k) {
            if (means) {
                plot_means[k].assign(n_plots, -1.0);
                out.plot_means[k] = plot_means[k].data();
            }
            if (!pairs) out.between[k] = out.pairwise[k] = nullptr;
        }
    }

    Outputs(std::size_t n_plots) {
        // Pairs a < b are stored row by row: (0, 1), (0, 2) and so on. Five plots give 5 * 4 / 2 =
        // 10 entries, with (0, 2) at position 1.
        const std::size_t n_pairs = n_plots * (n_plots - 1) / 2;
        // The fill of -1.0 marks entries that a run leaves alone. The test of Ist and Pst alone
        // relies on it to show that no pair was written.
        for (auto* v : {&richness, &total, &D, &M, &B, &P}) v->assign(n_plots, -1.0);
        for (int k = 0; k < 4; ++k) {
            between[k].assign(n_pairs, -1.0);
            pairwise[k].assign(n_pairs, -1.0);
            out.between[k] = between[k].data();
            out.pairwise[k] = pairwise[k].data();
        }
        out.richness = richness.data();
        out.total = total.data();
        out.D = D.data();
        out.M = M.data();
        out.B = B.data();
        out.P = P.data();
    }
};

// Every thread asked for is started, however small the case, so that the
// fixtures split their work.
DiversityInput input_of(const Case& c, Weights weights, int threads) {
    // The input borrows the vectors of `c`, so the case must outlive it and must not be resized
    // while the input is in use.
    DiversityInput in;
    in.n_plots = c.n_plots;
    in.n_species = c.n_species;
    in.comm = c.comm.data();
    in.dist = c.dist.data();
    // The stride of dist: the matrix has as many rows as the table has species, even where the
    // index reads them in another order.
    in.n_dist = c.n_species;
    in.index = c.index.data();
    in.weights = weights;
    in.threads = threads;
    in.thread_work = 0;
    return in;
}

// Runs the partition on a whole case and leaves the results in `o`. Tests that need other
// settings, such as block_pairs or ist_pst_only, take input_of() and call the partition
// themselves.
DiversityStatus run(const Case& c, Weights weights, int threads, Outputs& o,
                    const InterruptPoll& poll = InterruptPoll()) {
    DiversityInput in = input_of(c, weights, threads);
    in.interrupt = poll;
    return phylopart::diversity_partition(in, o.out);
}

// Terms of plots a and b (a == b: within) straight from the definitions.
struct Terms {
    // The ratio M / D, the fourth term, is not kept here; the caller forms it per plot, because
    // the mean of two ratios is not the ratio of two means.
    long double D, M, P;
};

// Sums over ordered pairs of different species, in long double and in the plainest order, so that
// it shares no shortcut with the code under test. D and M are divided by the number of pairs of
// individuals, P by the number of species pairs present.
Terms reference_terms(const Case& c, Weights weights, std::size_t a, std::size_t b) {
    auto value = [&](std::size_t p, std::size_t s) -> long double {
        // Under presence a cell becomes 1 or 0, so the same sums then count species instead of
        // individuals.
        const double v = c.comm[p + s * c.n_plots];
        return weights == Weights::presence ? (v != 0.0) : v;
    };
    long double na = 0, nb = 0;
    for (std::size_t s = 0; s < c.n_species; ++s) na += value(a, s), nb += value(b, s);
    long double different = 0, weighted = 0, distances = 0, distinct = 0;
    for (std::size_t i = 0; i < c.n_species; ++i) {
        for (std::size_t j = 0; j < c.n_species; ++j) {
            // A pair of one species adds nothing to the numerators, yet stays in na * nb below.
            // That is what makes D the chance that two individuals differ in species.
            if (i == j) continue;
            const long double w = value(a, i) * value(b, j);
            different += w;
            weighted += w * c.dist[i + j * c.n_species];
            if (value(a, i) != 0 && value(b, j) != 0) {
                distances += c.dist[i + j * c.n_species];
                distinct += 1;
            }
        }
    }
    long double pairs = na * nb;
    // Counts draw two individuals without putting the first back. A plot with 2 and 3 individuals
    // of two species has 12 ordered unlike pairs: D is 12 / 20 = 0.6 here, against 12 / 25 = 0.48
    // under abundance.
    if (a == b && weights == Weights::counts) pairs = na * (na - 1);
    // These may be 0 / 0. A plot with a single species has no distinct pair, so P is NaN, and an
    // empty plot gives NaN for the three terms; callers test for a finite value before comparing.
    return {different / pairs, weighted / pairs, distances / distinct};
}

// Checks the per-plot terms, the pair indices and the globals against reference_terms() on cases
// from 3 plots and 5 species up to 8 plots and 25 species, under each weighting.
TEST(DiversityPartition, MatchesTheDefinitions) {
    std::mt19937 rng(7);
    for (Weights weights : {Weights::presence, Weights::abundance, Weights::counts}) {
        for (int round = 0; round < 6; ++round) {
            const Case c = random_case(rng, 3 + round, 5 + 4 * round, 0.5);
            Outputs o(c.n_plots);
            ASSERT_EQ(run(c, weights, 2, o), DiversityStatus::ok);
            long double w[4] = {0, 0, 0, 0}, btw[4] = {0, 0, 0, 0};
            // Walks the pair outputs in their stored order. It advances in the loop header with b,
            // so skipping an undefined index further in cannot shift it.
            std::size_t position = 0;
            for (std::size_t a = 0; a < c.n_plots; ++a) {
                const Terms ta = reference_terms(c, weights, a, a);
                // P is NaN for a plot with fewer than two species, and EXPECT_NEAR fails on NaN,
                // so such a plot is passed over for the other terms as well.
                if (!std::isfinite(static_cast<double>(ta.P))) continue;
                EXPECT_NEAR(o.D[a], ta.D, 1e-13);
                EXPECT_NEAR(o.M[a], ta.M, 1e-13);
                EXPECT_NEAR(o.P[a], ta.P, 1e-13);
            }
            for (std::size_t a = 0; a < c.n_plots; ++a) {
                for (std::size_t b = a + 1; b < c.n_plots; ++b, ++position) {
                    const Terms ta = reference_terms(c, weights, a, a);
                    const Terms tb = reference_terms(c, weights, b, b);
                    const Terms tab = reference_terms(c, weights, a, b);
                    // Within a pair is the plain mean of its two plots, also for the third term,
                    // where each plot's own M / D is averaged.
                    const long double within[4] = {(ta.D + tb.D) / 2, (ta.M + tb.M) / 2,
                                                   (ta.M / ta.D + tb.M / tb.D) / 2,
                                                   (ta.P + tb.P) / 2};
                    const long double between[4] = {tab.D, tab.M, tab.M / tab.D, tab.P};
                    for (int k = 0; k < 4; ++k) {
                        // An index undefined for this pair is left out of both running sums, as
                        // the partition must leave it out of its globals; adding it to one sum
                        // alone would shift the ratio.
                        if (!std::isfinite(static_cast<double>(within[k]))) continue;
                        EXPECT_NEAR(o.pairwise[k][position], 1 - within[k] / between[k], 1e-13);
                        w[k] += within[k];
                        btw[k] += between[k];
                    }
                }
            }
            for (int k = 0; k < 4; ++k) {
                // The global index is one minus a ratio of sums over the pairs, not the mean of
                // the pair indices. Two pairs with within 0.2 and 0.4 and between 0.5 and 1 give 1
                // - 0.6 / 1.5 = 0.6.
                EXPECT_NEAR(o.out.global[k], static_cast<double>(1 - w[k] / btw[k]), 1e-13);
            }
        }
    }
}

// One thread sets the standard and 2, 3 and 8 threads must repeat it to the bit. That holds only
// if the order of the additions does not depend on how the work was shared out.
TEST(DiversityPartition, SameBitsOnAnyNumberOfThreads) {
    std::mt19937 rng(8);
    Case c = random_case(rng, 60, 45, 0.3);
    // Plot 4 keeps five individuals of species 3 and nothing else, so its ratio M / D and its P
    // are 0 / 0 and the comparison also covers undefined results.
    for (std::size_t s = 0; s < c.n_species; ++s) c.comm[4 + s * c.n_plots] = s == 3 ? 5 : 0;
    Outputs one(c.n_plots);
    ASSERT_EQ(run(c, Weights::counts, 1, one), DiversityStatus::ok);
    for (int threads : {2, 3, 8}) {
        Outputs many(c.n_plots);
        ASSERT_EQ(run(c, Weights::counts, threads, many), DiversityStatus::ok);
        for (int k = 0; k < 4; ++k) {
            // Bytes are compared because NaN is unequal to itself under ==, while 0.0 and -0.0
            // count as equal there; memcmp accepts the first when the bits agree and tells the
            // second apart.
            EXPECT_EQ(0, std::memcmp(one.pairwise[k].data(), many.pairwise[k].data(),
                                     one.pairwise[k].size() * sizeof(double)));
            EXPECT_EQ(0, std::memcmp(one.between[k].data(), many.between[k].data(),
                                     one.between[k].size() * sizeof(double)));
            EXPECT_EQ(0, std::memcmp(&one.out.global[k], &many.out.global[k], sizeof(double)));
            EXPECT_EQ(one.out.n_pairs[k], many.out.n_pairs[k]);
        }
        EXPECT_EQ(0, std::memcmp(one.M.data(), many.M.data(), one.M.size() * sizeof(double)));
    }
}

// The same bits, everything compared: the outputs and the globals.
void expect_same_bits(const Outputs& a, const Outputs& b) {
    // The plot means are not in these lists, since many callers ask for none. A test that requests
    // them compares them separately.
    const std::vector<double>* per_plot_a[] = {&a.richness, &a.total, &a.D, &a.M, &a.B, &a.P};
    const std::vector<double>* per_plot_b[] = {&b.richness, &b.total, &b.D, &b.M, &b.B, &b.P};
    auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
        // The sizes are compared first, so that memcmp does not read past the shorter vector.
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
    };
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(same(*per_plot_a[k], *per_plot_b[k])) << "within term " << k;
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(same(a.pairwise[k], b.pairwise[k])) << "index " << k;
        EXPECT_TRUE(same(a.between[k], b.between[k])) << "between term " << k;
        EXPECT_EQ(0, std::memcmp(&a.out.global[k], &b.out.global[k], sizeof(double))) << "global " << k;
        EXPECT_EQ(a.out.n_pairs[k], b.out.n_pairs[k]);
    }
}

// The pair loop's four-lane instructions, where the processor has them, take
// the same products and sums in the same order as the plain loop.
TEST(DiversityPartition, WideLanesGiveTheBitsOfThePlainLoop) {
    // Twenty sizes from 10 plots and 5 species to 143 plots and 214 species, at densities from
    // 0.05 to 0.25. In the first, a plot is empty with chance 0.95 to the fifth power, about 0.77,
    // so undefined terms meet both loops.
    std::mt19937 rng(31);
    for (int trial = 0; trial < 20; ++trial) {
        const Case c = random_case(rng, 10 + trial * 7, 5 + trial * 11, 0.05 + 0.04 * (trial % 6));
        for (Weights weights : {Weights::abundance, Weights::counts, Weights::presence}) {
            for (int threads : {1, 3}) {
                Outputs plain(c.n_plots, true, true), wide(c.n_plots, true, true);
                DiversityInput in = input_of(c, weights, threads);
                // Both runs use the same input with only this switch changed, so a differing bit
                // can come from nothing but the choice of loop.
                in.wide_lanes = false;
                ASSERT_EQ(phylopart::diversity_partition(in, plain.out), DiversityStatus::ok);
                in.wide_lanes = true;
                ASSERT_EQ(phylopart::diversity_partition(in, wide.out), DiversityStatus::ok);
                expect_same_bits(plain, wide);
                for (int k = 0; k < 4; ++k) {
                    EXPECT_EQ(0, std::memcmp(plain.plot_means[k].data(), wide.plot_means[k].data(),
                                             c.n_plots * sizeof(double)));
                }
            }
        }
    }
}

// Table species s in column order[s] of a copy of the table, its index with it.
Case reorder_columns(const Case& c, const std::vector<std::size_t>& order) {
    // Starting from a copy keeps dist as it was. `order` must be a permutation: a column named
    // twice would be overwritten, and one left out would keep another species' counts.
    Case r = c;
    for (std::size_t s = 0; s < c.n_species; ++s) {
        std::copy_n(c.comm.begin() + s * c.n_plots, c.n_plots, r.comm.begin() + order[s] * c.n_plots);
        // The index entry travels with its column, so the species still reads its own row of the
        // matrix from the new place.
        r.index[order[s]] = c.index[s];
    }
    return r;
}

// Two routes to one result: the table as it stands with a shuffled index, and a table physically
// rearranged so that the identity index reads the same distances.
TEST(DiversityPartition, TheIndexShufflesTheSpecies) {
    std::mt19937 rng(9);
    const Case c = random_case(rng, 6, 12, 0.6);
    Case shuffled = c;
    std::shuffle(shuffled.index.begin(), shuffled.index.end(), rng);
    // The block the index picks, copied in the order of its rows, with the
    // table's columns in that order: the same distances read the same way.
    std::vector<std::size_t> rank(c.n_species);
    // rank[s] is both the matrix row of table species s and the column it moves to. If
    // shuffled.index[0] is 7, column 0 goes to column 7, and both cases pair its counts with row
    // 7.
    for (std::size_t s = 0; s < c.n_species; ++s) rank[s] = static_cast<std::size_t>(shuffled.index[s]);
    Case copied = reorder_columns(c, rank);
    // reorder_columns() carried the old index entries along; the identity replaces them, because
    // the columns now stand in the order of the matrix rows.
    for (std::size_t i = 0; i < c.n_species; ++i) copied.index[i] = static_cast<int>(i);
    for (std::size_t i = 0; i < c.n_species; ++i) {
        for (std::size_t j = 0; j < c.n_species; ++j) {
            copied.dist[rank[i] + rank[j] * c.n_species] =
                c.dist[shuffled.index[i] + shuffled.index[j] * c.n_species];
        }
    }
    Outputs by_index(c.n_plots), by_copy(c.n_plots);
    ASSERT_EQ(run(shuffled, Weights::abundance, 1, by_index), DiversityStatus::ok);
    ASSERT_EQ(run(copied, Weights::abundance, 1, by_copy), DiversityStatus::ok);
    expect_same_bits(by_index, by_copy);
}

// Only the table's columns move here and the matrix stays put. Equal bits require the sums to be
// taken in an order that does not come from the columns' places in the table.
TEST(DiversityPartition, TheTablesColumnOrderChangesNoBit) {
    std::mt19937 rng(12);
    Case c = random_case(rng, 40, 90, 0.3);
    std::shuffle(c.index.begin(), c.index.end(), rng);  // neither order is the matrix's
    std::vector<std::size_t> order(c.n_species), reversed(c.n_species);
    // Besides a random order, the exact reversal is tried: species 0 goes to column 89 and species
    // 89 to column 0.
    for (std::size_t s = 0; s < c.n_species; ++s) order[s] = s, reversed[s] = c.n_species - 1 - s;
    std::shuffle(order.begin(), order.end(), rng);
    for (Weights weights : {Weights::presence, Weights::abundance, Weights::counts}) {
        Outputs base(c.n_plots);
        ASSERT_EQ(run(c, weights, 1, base), DiversityStatus::ok);
        for (const auto* permutation : {&order, &reversed}) {
            const Case other = reorder_columns(c, *permutation);
            // The base ran on one thread, so the second count checks a new column order and a
            // split of the work together.
            for (int threads : {1, 3}) {
                Outputs o(c.n_plots);
                ASSERT_EQ(run(other, weights, threads, o), DiversityStatus::ok);
                expect_same_bits(base, o);
            }
        }
    }
}

TEST(ThreadsFor, AThreadTakesAtLeastItsShareOfWork) {
    struct Row {
        std::size_t work;
        int threads;
        std::size_t thread_work;
        int used;
    };
    // The rows agree with work / thread_work rounded down, held between 1 and the threads asked
    // for: 799 / 100 gives 7 and 800 / 100 gives 8. Asking for 0 threads still yields 1, and a
    // thread_work of 0 acts like 1, so 5 units fill 3 threads but 1 unit takes one. The last row
    // uses the largest size_t, where rounding up by addition would wrap.
    const std::vector<Row> rows = {
        {0, 8, 100, 1},    {199, 8, 100, 1},  {200, 8, 100, 2},          {799, 8, 100, 7},
        {800, 8, 100, 8},  {1u << 30, 8, 100, 8}, {1u << 30, 1, 100, 1}, {1u << 30, 0, 100, 1},
        {5, 3, 0, 3},      {1, 3, 0, 1},      {std::size_t(-1), 1024, 1, 1024},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(phylopart::threads_for(r.work, r.threads, r.thread_work), r.used)
            << r.work << " units, " << r.threads << " threads, " << r.thread_work << " a thread";
    }
    EXPECT_GE(phylopart::default_thread_work, 10000u);
}

TEST(DiversityPartition, EmptyPlotsHaveNoTermsAndLeaveTheGlobals) {
    std::mt19937 rng(10);
    Case c = random_case(rng, 5, 8, 0.7);
    // Plot 2 loses its individuals while the others stay as drawn, so whatever is undefined below
    // traces back to this plot.
    for (std::size_t s = 0; s < c.n_species; ++s) c.comm[2 + s * c.n_plots] = 0;
    Outputs o(c.n_plots);
    ASSERT_EQ(run(c, Weights::abundance, 2, o), DiversityStatus::ok);
    EXPECT_EQ(o.richness[2], 0);
    EXPECT_TRUE(std::isnan(o.D[2]) && std::isnan(o.M[2]) && std::isnan(o.P[2]));
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(std::isnan(o.pairwise[k][1]));  // (0, 2)
        // Five plots make 10 pairs and 4 of them touch plot 2, which leaves 6. The same 6 for each
        // index also needs two or more species in the other four plots, hence the high density of
        // this case.
        EXPECT_EQ(o.out.n_pairs[k], 6);
        EXPECT_TRUE(std::isfinite(o.out.global[k]));
    }
}

// The poll counts its calls and says yes on the fourth. The count must then be exactly 4: the run
// asked often enough to notice, and did not ask again once told to stop.
TEST(DiversityPartition, StopsWhenThePollSaysSo) {
    std::mt19937 rng(11);
    const Case c = random_case(rng, 30, 20, 0.5);
    int asked = 0;
    InterruptPoll poll;
    // Asking as often as possible makes even this small case reach the fourth call.
    poll.every = 1;
    poll.data = &asked;
    // The counter is a plain int without a lock, which is sound because a single thread, the
    // caller's, does the asking.
    poll.interrupted = [](void* data) { return ++*static_cast<int*>(data) > 3; };
    Outputs o(c.n_plots);
    EXPECT_EQ(run(c, Weights::presence, 3, o, poll), DiversityStatus::interrupted);
    EXPECT_EQ(asked, 4);
}

TEST(DiversityPartition, PlotMeansAreRowMeansInTheSameBitsOnAnyNumberOfThreads) {
    std::mt19937 rng(12);
    // 61 plots: groups of sixteen in blocks of four, and a short last group
    // ending in a short block; plots 4 and 9 of a single species each leave
    // Bst and PIst undefined for their pairs.
    Case c = random_case(rng, 61, 40, 0.3);
    for (std::size_t s = 0; s < c.n_species; ++s) {
        // Five and two individuals leave 5 * 4 = 20 and 2 * 1 = 2 pairs to divide by under counts,
        // so D and M within these plots are 0 and not NaN. Ist and Pst therefore stay defined for
        // plots that Bst and PIst must skip.
        c.comm[4 + s * c.n_plots] = s == 3 ? 5 : 0;
        c.comm[9 + s * c.n_plots] = s == 7 ? 2 : 0;
    }
    Outputs full(c.n_plots, true, true);
    ASSERT_EQ(run(c, Weights::counts, 1, full), DiversityStatus::ok);
    const std::size_t np = c.n_plots;
    for (int k = 0; k < 4; ++k) {
        for (std::size_t x = 0; x < np; ++x) {
            long double sum = 0;
            int defined = 0;
            for (std::size_t y = 0; y < np; ++y) {
                if (y == x) continue;
                const std::size_t a = std::min(x, y), b = std::max(x, y);
                // Position of the pair (a, b) in the row-by-row order: the rows before a, then the
                // offset in its own row. With 61 plots, (1, 2) is at 61 - 1 + 2 - 1 - 1 = 60, just
                // after the 60 pairs of plot 0.
                const double v = full.pairwise[k][a * np - a * (a + 1) / 2 + b - a - 1];
                // The divisor is the number of defined pairs of the plot, not np - 1; an undefined
                // pair neither enters the sum nor pulls the mean towards 0.
                if (std::isfinite(v)) sum += v, ++defined;
            }
            // A plot without a single defined pair must report NaN, not 0, since a mean of 0 would
            // read as a measured value.
            if (defined == 0) {
                EXPECT_TRUE(std::isnan(full.plot_means[k][x]));
            } else {
                EXPECT_NEAR(full.plot_means[k][x], static_cast<double>(sum / defined), 1e-14);
            }
        }
    }
    EXPECT_TRUE(std::isnan(full.plot_means[phylopart::indices::pist][4]) && std::isnan(full.plot_means[phylopart::indices::pist][9]));
    for (int threads : {1, 2, 3, 8}) {
        // Without pair buffers the means cannot be averaged from stored results, yet they must
        // equal those of the full run to the bit. One thread is in the list because `lean` differs
        // from `full` even there.
        Outputs lean(c.n_plots, true, false);
        ASSERT_EQ(run(c, Weights::counts, threads, lean), DiversityStatus::ok);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(0, std::memcmp(full.plot_means[k].data(), lean.plot_means[k].data(),
                                     np * sizeof(double)));
            EXPECT_EQ(0, std::memcmp(&full.out.global[k], &lean.out.global[k], sizeof(double)));
        }
    }
    // An interrupt while groups wait for those before them ends the run:
    // 200 plots make enough tasks for the calling thread, the one that
    // asks, to take several of them on any timing.
    const Case wide = random_case(rng, 200, 40, 0.3);
    int asked = 0;
    InterruptPoll poll;
    poll.every = 1;
    poll.data = &asked;
    // Says yes from the sixth call on. The number of calls is not asserted here, only that the run
    // ends as interrupted and does not hang on a group that will not come.
    poll.interrupted = [](void* data) { return ++*static_cast<int*>(data) > 5; };
    Outputs stopped(wide.n_plots, true, false);
    EXPECT_EQ(run(wide, Weights::counts, 4, stopped, poll), DiversityStatus::interrupted);
}

// The plots' sums are committed in spans of plots, group by group: a table
// of many spans and several row blocks keeps its bits on any threads.
TEST(DiversityPartition, PlotMeansKeepTheirBitsOverManySpansOnAnyNumberOfThreads) {
    std::mt19937 rng(13);
    const Case c = random_case(rng, 333, 30, 0.2);
    for (Weights weights : {Weights::presence, Weights::counts}) {
        Outputs one(c.n_plots, true, false);
        DiversityInput in = input_of(c, weights, 1);
        // Part of the result and not just a tuning value: the plot means are rounded block by
        // block, so the one-thread run and the others must share it. The loop below therefore
        // changes only `threads` in this same input. The case has 333 * 332 / 2 = 55278 pairs.
        in.block_pairs = 9000;  // several row blocks
        ASSERT_EQ(phylopart::diversity_partition(in, one.out), DiversityStatus::ok);
        for (int threads : {2, 3, 5, 8}) {
            Outputs many(c.n_plots, true, false);
            in.threads = threads;
            ASSERT_EQ(phylopart::diversity_partition(in, many.out), DiversityStatus::ok);
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(0, std::memcmp(one.plot_means[k].data(), many.plot_means[k].data(),
                                         c.n_plots * sizeof(double)))
                    << threads << " threads, index " << k;
                EXPECT_EQ(0, std::memcmp(&one.out.global[k], &many.out.global[k], sizeof(double)));
            }
        }
    }
}

// row_blocks() returns bounds, with block k running from b[k] up to but not including b[k + 1]. No
// plots still give one block, an empty one, and 2000 plots stay in a single block.
TEST(RowBlocks, CoverThePlotsInRunsOfAlikeWork) {
    EXPECT_EQ(phylopart::row_blocks(0, 5), (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(phylopart::row_blocks(1, 5), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(phylopart::row_blocks(2000, 500), (std::vector<std::size_t>{0, 2000}));
    for (std::size_t np : {3000, 20000, 100000, 1000000}) {
        for (std::size_t ns : {1, 5000}) {
            const std::vector<std::size_t> b = phylopart::row_blocks(np, ns);
            // Three bounds mean two blocks or more, so these sizes are really divided; the next
            // line holds them to the upper limit.
            ASSERT_GE(b.size(), 3u);
            ASSERT_LE(b.size() - 1, phylopart::max_row_blocks);
            EXPECT_EQ(b.front(), 0u);
            EXPECT_EQ(b.back(), np);
            std::vector<double> work;
            for (std::size_t k = 0; k + 1 < b.size(); ++k) {
                // Strictly rising bounds, with 0 in front and np at the end, mean that no block is
                // empty and that each plot lies in exactly one.
                ASSERT_LT(b[k], b[k + 1]);
                double w = 0;
                // Row a has np - 1 - a pairs with later plots, plus ns for the pass over its
                // species. For 3000 plots and 1 species the first row costs 3000 and the last
                // costs 1, so blocks of equal work grow longer towards the end.
                for (std::size_t a = b[k]; a < b[k + 1]; ++a) w += static_cast<double>(np - 1 - a + ns);
                work.push_back(w);
            }
            // Every block but the last within a row's work of the mean.
            const double mean = std::accumulate(work.begin(), work.end(), 0.0) / work.size();
            // A bound can fall only between rows, so a block may miss the mean by about one row,
            // and the longest row costs np - 1 + ns. The last block takes what remains and is not
            // checked.
            for (std::size_t k = 0; k + 1 < work.size(); ++k) EXPECT_NEAR(work[k], mean, np + ns + 1.0);
        }
    }
}

// The compressed columns of a table.
struct Compact {
    // Column s occupies the entries from begin[s] up to begin[s + 1] of `plot` and `value`. The
    // leading 0 makes that hold for the first column too, so there is one entry more than there
    // are species.
    std::vector<std::size_t> begin{0};
    std::vector<int> plot;
    std::vector<double> value;
};

// Drops the zeros and keeps the plots of a column in rising order. A column 0, 4, 0, 2 becomes
// plots 1 and 3 with values 4 and 2.
Compact compact(const Case& c) {
    Compact t;
    for (std::size_t s = 0; s < c.n_species; ++s) {
        for (std::size_t p = 0; p < c.n_plots; ++p) {
            const double v = c.comm[p + s * c.n_plots];
            if (v == 0.0) continue;
            t.plot.push_back(static_cast<int>(p));
            t.value.push_back(v);
        }
        // Outside the loop over plots, so that a species found nowhere still gets its bound; its
        // column is then two equal bounds.
        t.begin.push_back(t.value.size());
    }
    return t;
}

// Cuts one run into three separate ones, merges their block sums and expects the bits of the uncut
// run. This works because sums are kept per block, so where a run starts or stops does not change
// how anything was rounded.
TEST(DiversityPartition, RowBlocksRunApartAndMergedGiveTheBitsOfOneRun) {
    std::mt19937 rng(21);
    Case c = random_case(rng, 67, 30, 0.3);
    for (std::size_t s = 0; s < c.n_species; ++s) c.comm[5 + s * c.n_plots] = s == 2 ? 4 : 0;
    const std::size_t np = c.n_plots;
    const std::size_t least = 40;  // 2211 pairs: 32 blocks
    // row_blocks() must get the same least size as in.block_pairs below, or these bounds would not
    // describe the blocks of the run. 2211 / 40 is 55, above the limit, so the count stops at the
    // maximum.
    const std::vector<std::size_t> bounds = phylopart::row_blocks(np, c.n_species, least);
    ASSERT_EQ(bounds.size() - 1, phylopart::max_row_blocks);
    const Compact table = compact(c);
    for (Weights w : {Weights::presence, Weights::counts}) {
        DiversityInput in = input_of(c, w, 1);
        in.block_pairs = least;
        Outputs whole(np, true, false);
        ASSERT_EQ(phylopart::diversity_partition(in, whole.out), DiversityStatus::ok);
        // Fewer blocks round the plot means otherwise, never the globals.
        Outputs one_block(np, true, false);
        ASSERT_EQ(run(c, w, 1, one_block), DiversityStatus::ok);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(0, std::memcmp(&whole.out.global[k], &one_block.out.global[k], sizeof(double)));
            for (std::size_t x = 0; x < np; ++x) {
                // An undefined mean cannot be checked with EXPECT_NEAR, which fails on NaN.
                if (std::isnan(whole.plot_means[k][x])) continue;
                EXPECT_NEAR(whole.plot_means[k][x], one_block.plot_means[k][x], 1e-15);
            }
        }
        // The blocks in three runs, on other threads, from the compact table.
        in.comm = nullptr;
        in.column_begin = table.begin.data();
        in.value_plot = table.plot.data();
        in.value = table.value.data();
        phylopart::BlockMerge merge(np, true);
        std::size_t first = 0;
        // The runs cover blocks 0 to 4, block 5 alone, and 6 to 31. Uneven lengths and a run of
        // one block show that the cuts may fall anywhere.
        for (std::size_t last : {5, 6, 32}) {
            std::vector<phylopart::BlockSums> sums;
            Outputs part(np, true, false);
            // Asks the run for the sums of its blocks, which is what the merge consumes. The
            // vector is new for each run, so its size must equal the number of blocks asked for.
            part.out.blocks = &sums;
            in.first_block = first;
            in.last_block = last;
            // Gives 2, 3 and 1 threads for the three runs, so parts made with different thread
            // counts are merged together.
            in.threads = static_cast<int>(last % 4) + 1;
            ASSERT_EQ(phylopart::diversity_partition(in, part.out), DiversityStatus::ok);
            ASSERT_EQ(sums.size(), last - first);
            // The blocks go in by rising number across the runs; the merge refuses any other
            // order.
            for (const phylopart::BlockSums& b : sums) ASSERT_TRUE(merge.add(b));
            first = last;
        }
        ASSERT_TRUE(merge.complete());
        Outputs merged(np, true, false);
        // Writes the globals, pair counts and plot means from the collected sums, and comes after
        // complete() has confirmed that the last block arrived.
        merge.finish(merged.out);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(0, std::memcmp(&whole.out.global[k], &merged.out.global[k], sizeof(double)));
            EXPECT_EQ(whole.out.n_pairs[k], merged.out.n_pairs[k]);
            EXPECT_EQ(0, std::memcmp(whole.plot_means[k].data(), merged.plot_means[k].data(), np * sizeof(double)));
        }
    }
}

TEST(BlockMerge, TakesTheBlocksInOrderOnly) {
    std::mt19937 rng(22);
    Case c = random_case(rng, 40, 12, 0.4);
    DiversityInput in = input_of(c, Weights::abundance, 2);
    // The 780 pairs of 40 plots are enough for several blocks of this least size; the test needs
    // at least three, so that one is still outstanding after two.
    in.block_pairs = 100;
    std::vector<phylopart::BlockSums> sums;
    Outputs part(c.n_plots, false, false);
    part.out.blocks = &sums;
    ASSERT_EQ(phylopart::diversity_partition(in, part.out), DiversityStatus::ok);
    ASSERT_GE(sums.size(), 3u);
    phylopart::BlockMerge merge(c.n_plots, false);
    // Block 1 comes first and is refused, and block 0 is then accepted: a refusal leaves the merge
    // as it was. Offering block 0 again must fail too, or its pairs would count twice.
    EXPECT_FALSE(merge.add(sums[1]));
    EXPECT_TRUE(merge.add(sums[0]));
    EXPECT_FALSE(merge.add(sums[0]));
    EXPECT_FALSE(merge.complete());
    // Block 1 is now the one expected, so its number is in order and the refusal can come only
    // from the missing entry in `within`.
    phylopart::BlockSums short_rows = sums[1];
    short_rows.within.pop_back();
    EXPECT_FALSE(merge.add(short_rows));
    // Block 0 is in order for this fresh merge, so what it lacks is the plot sums: the run above
    // was asked for no plot means.
    phylopart::BlockMerge with_means(c.n_plots, true);
    EXPECT_FALSE(with_means.add(sums[0]));  // no plot sums in it
}

// With ist_pst_only the two globals come from totals over the plots, not from pair after pair.
// They are held to the full pass within rounding, while the pair counts must match exactly.
TEST(DiversityPartition, IstAndPstAloneAgreeWithThePairsWithoutVisitingThem) {
    std::mt19937 rng(13);
    for (Weights weights : {Weights::presence, Weights::abundance, Weights::counts}) {
        // An empty plot and a single-species plot among many blocks; under
        // counts a plot of one individual has no within terms.
        Case c = random_case(rng, 37, 25, 0.4);
        for (std::size_t s = 0; s < c.n_species; ++s) {
            c.comm[2 + s * c.n_plots] = 0;
            c.comm[6 + s * c.n_plots] = s == 5 ? 3 : 0;
            c.comm[11 + s * c.n_plots] = s == 9 ? 1 : 0;
        }
        // Under abundance and counts this makes D within plot 0 tiny: with 50 other individuals it
        // is about 2 * 50 / 1e9 = 1e-7. Taking it as one minus a sum of squares would cancel about
        // seven digits, which the tolerance below would expose.
        c.comm[0] = 1e9;  // a dominant species in plot 0
        Outputs pairs(c.n_plots);
        ASSERT_EQ(run(c, weights, 1, pairs), DiversityStatus::ok);
        for (int threads : {1, 3, 8}) {
            // This object does offer pair buffers, so that the fill still found in them afterwards
            // shows that the pairs were left alone.
            Outputs alone(c.n_plots);
            DiversityInput in = input_of(c, weights, threads);
            in.ist_pst_only = true;
            ASSERT_EQ(phylopart::diversity_partition(in, alone.out), DiversityStatus::ok);
            for (int k : {phylopart::indices::ist, phylopart::indices::pst}) {
                EXPECT_NEAR(alone.out.global[k], pairs.out.global[k], 1e-14);
                EXPECT_EQ(alone.out.n_pairs[k], pairs.out.n_pairs[k]);
            }
            // The indices that were not asked for must look undefined, with a NaN global and no
            // pairs, and not like a result of 0.
            EXPECT_TRUE(std::isnan(alone.out.global[phylopart::indices::bst]));
            EXPECT_EQ(alone.out.n_pairs[phylopart::indices::pist], 0);
            EXPECT_EQ(0, std::memcmp(alone.M.data(), pairs.M.data(), alone.M.size() * sizeof(double)));
            EXPECT_EQ(alone.pairwise[0][0], -1.0);  // no pair written
            // One thread would be compared with itself here.
            if (threads == 1) continue;
            Outputs one(c.n_plots);
            in.threads = 1;
            ASSERT_EQ(phylopart::diversity_partition(in, one.out), DiversityStatus::ok);
            // The whole array is compared as bytes, so the NaN of the indices left out has to
            // agree as well.
            EXPECT_EQ(0, std::memcmp(one.out.global, alone.out.global, sizeof one.out.global));
        }
    }
}

// The pairs that Ist and Pst alone count are the pass's, its 0/0 pairs
// found among the plots whose M is 0: by the classes of species at distance
// 0, on the tree (joined by edges of length 0, one of them inner) and on its
// distances, dense or compressed; and by the pairs of those plots where
// distances of 0 form no classes. The counts by hand: of 11 plots with
// terms (10 under counts, plot 9 having one individual; plot 11 is empty),
// species 0 alone in plots 0, 1 and 9, 1 alone in 2, 2 alone in 10, 3 alone
// in 4 and 7, and species 0 to 2, at distance 0, in plots 3 and 5.
TEST(DiversityPartition, IstAndPstAloneCountThePairsThePassLeavesOut) {
    const std::size_t np = 12, ns = 5;
    // The tree: tips 0 to 4, node 5 over 0 and 1, 6 over 5 and 2, all at
    // length 0; 7 over 3 and 4; the root 8 over 6 and 7.
    const std::vector<int> parent = {5, 5, 6, 6, 7, 7, 8, 8}, child = {0, 1, 5, 2, 3, 4, 6, 7};
    // Lengths follow the order of the edges in `parent` and `child`. The third is the inner edge
    // of length 0, from node 5 up to node 6.
    const std::vector<double> length = {0, 0, 0, 0, 0.5, 0.5, 2, 1};
    Case c{np, ns, std::vector<double>(np * ns, 0.0), {}, {0, 1, 2, 3, 4}};
    // The path sums of the tree, so both routes describe the same distances: 0 + 0 + 2 up from tip
    // 0 and 0.5 + 1 up from tip 3 make 3.5, and tips 3 and 4 meet at 0.5 + 0.5 = 1.
    const double d03 = 3.5, d34 = 1.0;
    c.dist.assign(ns * ns, d03);
    for (std::size_t i = 0; i < ns; ++i) {
        for (std::size_t j = 0; j < ns; ++j) {
            if (i < 3 && j < 3) c.dist[i + j * ns] = 0.0;
            if (i >= 3 && j >= 3) c.dist[i + j * ns] = i == j ? 0.0 : d34;
        }
    }
    // Cells that are not listed stay 0, which is how plot 11 comes to be empty.
    const struct { std::size_t plot, species; double value; } values[] = {
        {0, 0, 3}, {1, 0, 5}, {2, 1, 2}, {3, 0, 2}, {3, 1, 1}, {4, 3, 4}, {5, 2, 2}, {5, 1, 2},
        {6, 3, 1}, {6, 4, 2}, {7, 3, 2}, {8, 4, 2}, {8, 3, 1}, {8, 0, 1}, {9, 0, 1}, {10, 2, 3}};
    for (const auto& v : values) c.comm[v.plot + v.species * np] = v.value;
    // Species 1 and 2 apart, both at distance 0 from 0: plot 5 is no longer
    // flat, and plot 10 is 0/0 for Pst with the plots of species 0 alone.
    Case apart = c;
    // Both halves are set, so the matrix stays symmetric. Species 0 is now at distance 0 from 1
    // and from 2, while these two are 1 apart, so being at distance 0 no longer sorts the species
    // into classes.
    apart.dist[1 + 2 * ns] = apart.dist[2 + 1 * ns] = 1.0;
    const Compact table = compact(c), apart_table = compact(apart);
    struct Route {
        const char* name;
        const Case* c;
        const Compact* table;  // or dense
        bool tree;
        // Expected pair counts, picked by `counts`: entry 0 serves presence and abundance, entry 1
        // serves counts, where plot 9 has no terms.
        std::int64_t ist[2], pst[2];  // without and under counts
    };
    // Ist loses pairs sharing one lone species: 3 among plots 0, 1, 9 and 1 for 4 with 7, so 4, or
    // 2 without plot 9. Pst loses pairs among 0, 1, 2, 3, 5, 9, 10, which is 21, plus that 1: 22,
    // or 15 + 1 = 16. With species 1 and 2 apart, plots 2, 3 and 10 each pair with 0, 1 and 9,
    // making 9; with 3 among those, 2 with 3, and 4 with 7, that is 14, or 9 under counts.
    const Route routes[] = {
        {"tree", &c, nullptr, true, {55 - 4, 45 - 2}, {55 - 22, 45 - 16}},
        {"tree, compressed", &c, &table, true, {55 - 4, 45 - 2}, {55 - 22, 45 - 16}},
        {"distances", &c, nullptr, false, {55 - 4, 45 - 2}, {55 - 22, 45 - 16}},
        {"distances, compressed", &c, &table, false, {55 - 4, 45 - 2}, {55 - 22, 45 - 16}},
        {"no classes", &apart, nullptr, false, {55 - 4, 45 - 2}, {55 - 14, 45 - 9}},
        {"no classes, compressed", &apart, &apart_table, false, {55 - 4, 45 - 2}, {55 - 14, 45 - 9}},
    };
    for (const Route& route : routes) {
        for (Weights weights : {Weights::presence, Weights::abundance, Weights::counts}) {
            const int counts = weights == Weights::counts;
            DiversityInput in = input_of(*route.c, weights, 1);
            if (route.table) {
                in.comm = nullptr;
                in.column_begin = route.table->begin.data();
                in.value_plot = route.table->plot.data();
                in.value = route.table->value.data();
            }
            if (route.tree) {
                // With no matrix set, the distances have to come from the edges. The nodes are
                // numbered 0 to 8, the tips first, hence the 9 below.
                in.dist = nullptr;
                in.edge_parent = parent.data();
                in.edge_child = child.data();
                in.edge_length = length.data();
                in.n_edges = parent.size();
                in.n_nodes = 9;
            }
            Outputs pass(np);
            // The full pass runs before ist_pst_only is set on the same input, so both see
            // identical data and settings.
            ASSERT_EQ(phylopart::diversity_partition(in, pass.out), DiversityStatus::ok);
            in.ist_pst_only = true;
            Outputs one(np, false, false);
            ASSERT_EQ(phylopart::diversity_partition(in, one.out), DiversityStatus::ok);
            // Names the route and weighting in failures from here to the end of this round, since
            // the loops share their assertions.
            SCOPED_TRACE(std::string(route.name) + ", weights " + std::to_string(static_cast<int>(weights)));
            EXPECT_EQ(one.out.n_pairs[phylopart::indices::ist], route.ist[counts]);
            EXPECT_EQ(one.out.n_pairs[phylopart::indices::pst], route.pst[counts]);
            for (int k : {phylopart::indices::ist, phylopart::indices::pst}) {
                // The hand count, the pass and the short route are tied together, so an error
                // common to the last two still shows against the first.
                EXPECT_EQ(one.out.n_pairs[k], pass.out.n_pairs[k]) << k;
                EXPECT_NEAR(one.out.global[k], pass.out.global[k], 1e-14) << k;
            }
            for (int threads = 2; threads <= 8; ++threads) {
                in.threads = threads;
                Outputs more(np, false, false);
                ASSERT_EQ(phylopart::diversity_partition(in, more.out), DiversityStatus::ok);
                EXPECT_EQ(0, std::memcmp(more.out.global, one.out.global, sizeof one.out.global)) << threads;
                EXPECT_EQ(0, std::memcmp(more.out.n_pairs, one.out.n_pairs, sizeof one.out.n_pairs)) << threads;
            }
        }
    }
}

// Each matrix is listed by columns, so the entry at 7 is row 1, column 2. The function returns
// true for faulty matrices as well; what it found is in `check`, with row and column compared only
// when there is a problem.
TEST(CheckDistances, FindsTheFirstFaultOfEachKindInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        std::vector<double> dist;  // 3 x 3
        phylopart::DistanceProblem problem;
        std::size_t row, column;
    };
    using P = phylopart::DistanceProblem;
    // A NaN on the diagonal is reported as missing, not as a wrong diagonal. The fourth matrix has
    // infinite and negative entries at once and must name the infinite one at (0, 2).
    const std::vector<Row> rows = {
        {{0, 1, 2, 1, 0, 3, 2, 3, 0}, P::none, 0, 0},
        {{0, 1, 2, 1, 0, 3, 2, nan, 0}, P::missing, 1, 2},
        {{0, 1, 2, 1, 0, 3, 2, 3, nan}, P::missing, 2, 2},
        {{0, 1, inf, 1, 0, -3, inf, -3, 0}, P::infinite, 0, 2},
        {{0, 1, 2, 1, 0, -3, 2, -3, 0}, P::negative, 1, 2},
        {{0, 1, 2, 1, 1, 3, 2, 3, 0}, P::diagonal, 1, 1},
        {{0, 1, 2, 1, 0, 3, 2, 3.5, 0}, P::asymmetric, 1, 2},
    };
    const int index[] = {0, 1, 2};
    for (const Row& r : rows) {
        phylopart::DistanceCheck check;
        ASSERT_TRUE(phylopart::check_distances(r.dist.data(), 3, index, 3, 1, InterruptPoll(), check));
        EXPECT_EQ(check.problem, r.problem);
        if (r.problem != P::none) {
            EXPECT_EQ(check.row, r.row);
            EXPECT_EQ(check.column, r.column);
        }
    }
    // Only the block that the index picks is read: species 0 and 2 here.
    const std::vector<double> dist = {0, nan, 2, nan, 7, nan, 2, nan, 0};
    const int picked[] = {2, 0};
    phylopart::DistanceCheck check;
    ASSERT_TRUE(phylopart::check_distances(dist.data(), 3, picked, 2, 1, InterruptPoll(), check));
    EXPECT_EQ(check.problem, P::none);
    EXPECT_EQ(check.max_distance, 2);
}

TEST(CheckDistances, TilesCoverEveryPairOfALargeBlock) {
    const std::size_t n = 150;
    std::vector<double> dist(n * n, 1.0);
    for (std::size_t i = 0; i < n; ++i) dist[i + i * n] = 0;
    // Row 149, column 70 holds 2.5 while its mirror image holds 1. The finding names the pair with
    // the smaller number first, (70, 149), and the largest distance must be 2.5, so the lower half
    // is read for that as well.
    dist[149 + 70 * n] = 2.5;  // below the diagonal, in the last tile
    std::vector<int> index(n);
    for (std::size_t i = 0; i < n; ++i) index[i] = static_cast<int>(i);
    for (int threads : {1, 3}) {
        phylopart::DistanceCheck check;
        ASSERT_TRUE(phylopart::check_distances(dist.data(), n, index.data(), n, threads,
                                               InterruptPoll(), check));
        EXPECT_EQ(check.problem, phylopart::DistanceProblem::asymmetric);
        EXPECT_EQ(check.row, 70u);
        EXPECT_EQ(check.column, 149u);
        EXPECT_EQ(check.max_distance, 2.5);
    }
}

TEST(CheckDistances, SameFindingOnThreadsThatPay) {
    // Large enough for the check to split over threads.
    const std::size_t n = 800;
    // Guards the purpose of the test: 800 * 800 / 2 is 320000 units, and if default_thread_work
    // grew beyond a third of that, the runs below would no longer use three threads.
    ASSERT_GE(phylopart::threads_for(n * n / 2, 3, phylopart::default_thread_work), 3);
    std::mt19937 rng(14);
    std::uniform_real_distribution<double> value(0.5, 2.0);
    std::vector<double> dist(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) dist[i + j * n] = dist[j + i * n] = value(rng);
    }
    // Only one of the two mirrored entries is scaled. Values start at 0.5, so the two differ by at
    // least 0.25, far beyond rounding.
    dist[650 + 3 * n] *= 1.5;
    std::vector<int> index(n);
    for (std::size_t i = 0; i < n; ++i) index[i] = static_cast<int>(i);
    phylopart::DistanceCheck one;
    ASSERT_TRUE(phylopart::check_distances(dist.data(), n, index.data(), n, 1, InterruptPoll(), one));
    EXPECT_EQ(one.problem, phylopart::DistanceProblem::asymmetric);
    for (int threads : {2, 3}) {
        phylopart::DistanceCheck many;
        ASSERT_TRUE(phylopart::check_distances(dist.data(), n, index.data(), n, threads,
                                               InterruptPoll(), many));
        EXPECT_EQ(many.problem, one.problem);
        EXPECT_EQ(many.row, one.row);
        EXPECT_EQ(many.column, one.column);
        EXPECT_EQ(0, std::memcmp(&many.max_distance, &one.max_distance, sizeof(double)));
    }
}

}  // namespace

namespace {

// Pairs with no diversity within or between them are 0 / 0: NaN, and left
// out of the pair counts and the globals. Plots 0 and 1 hold only species
// 0, plot 2 species 1 and 2; with zero distances every phylogenetic term
// is 0.
TEST(DiversityPartition, PairsOfNoDiversityAreUndefined) {
    // The table is listed by species: 4, 2, 0 are the counts of species 0 in plots 0, 1 and 2. The
    // pairs are stored as (0, 1), (0, 2), (1, 2), so entry 0 is the undefined one.
    Case c{3, 3, {4, 2, 0, 0, 0, 3, 0, 0, 5}, {0, 1, 2, 1, 0, 3, 2, 3, 0}, {0, 1, 2}};
    Outputs o(3);
    ASSERT_EQ(run(c, Weights::abundance, 2, o), DiversityStatus::ok);
    for (int k : {phylopart::indices::ist, phylopart::indices::pst}) {
        EXPECT_TRUE(std::isnan(o.pairwise[k][0])) << k;  // (0, 1)
        // Plots 0 and 1 have D = 0 and plot 2 has 2 * 3 * 5 / 64 = 0.46875. Both remaining pairs
        // have within 0.234375 and between 1, which makes the global Ist 0.765625.
        EXPECT_EQ(o.out.n_pairs[k], 2) << k;
        EXPECT_TRUE(std::isfinite(o.pairwise[k][1]) && std::isfinite(o.out.global[k])) << k;
    }
    // Plot 0 alone against plot 2: the sums of the other two pairs only.
    Outputs two(3);
    Case apart = c;
    // The two plots now hold different single species, so their pair has within 0 but between 1:
    // Ist is 1 and defined. Only 0 / 0 is left out, not a within term of 0.
    apart.comm[1] = 0, apart.comm[1 + 3] = 2;  // plot 1 takes species 1
    ASSERT_EQ(run(apart, Weights::abundance, 1, two), DiversityStatus::ok);
    EXPECT_EQ(two.out.n_pairs[phylopart::indices::ist], 3);

    // D uses no distances, so Ist keeps its two pairs, while M, M / D and P have nothing left to
    // divide by in any of the three pairs.
    for (double& d : c.dist) d = 0.0;
    Outputs zero(3);
    ASSERT_EQ(run(c, Weights::abundance, 2, zero), DiversityStatus::ok);
    EXPECT_EQ(zero.out.n_pairs[phylopart::indices::ist], 2);
    EXPECT_TRUE(std::isfinite(zero.out.global[phylopart::indices::ist]));
    for (int k : {phylopart::indices::pst, phylopart::indices::bst, phylopart::indices::pist}) {
        EXPECT_EQ(zero.out.n_pairs[k], 0) << k;
        EXPECT_TRUE(std::isnan(zero.out.global[k])) << k;
        for (double v : zero.pairwise[k]) EXPECT_TRUE(std::isnan(v)) << k;
    }
}

// The sums per labelled set of pairs count the pairs the pass counts: one
// set of every pair gives the global indices and their counts, 0/0 pairs
// left out; pairs of no set (0, negative) are in none; the sets of a
// partition of the pairs add up to the whole, on any number of threads.
TEST(PairSetSums, CountThePairsThePassCounts) {
    std::mt19937 rng(11);
    Case c = random_case(rng, 13, 6, 0.4);
    // Both plots are emptied before their one species is put back, so nothing drawn at random
    // remains in them.
    for (std::size_t s = 0; s < c.n_species; ++s) c.comm[0 + s * c.n_plots] = c.comm[1 + s * c.n_plots] = 0.0;
    c.comm[0] = 2, c.comm[1] = 7;  // plots 0 and 1 of species 0 alone: 0/0 for Ist and Pst
    const std::size_t n_pairs = c.n_plots * (c.n_plots - 1) / 2;
    for (int threads : {1, 3, 8}) {
        Outputs o(c.n_plots);
        ASSERT_EQ(run(c, Weights::abundance, threads, o), DiversityStatus::ok);
        // Pointers in the order of the indices: D for Ist, M for Pst, M / D for Bst and P for
        // PIst.
        const double* within[] = {o.D.data(), o.M.data(), o.B.data(), o.P.data()};
        const double* between[] = {o.between[0].data(), o.between[1].data(), o.between[2].data(),
                                   o.between[3].data()};
        std::vector<int> all(n_pairs, 1), parts(n_pairs);
        // Labels run in turn over the 78 pairs, 20 each for -1 and 0 and 19 each for 1 and 2. Sets
        // are numbered from 1, so half the pairs test that labels below 1 are ignored.
        for (std::size_t p = 0; p < n_pairs; ++p) parts[p] = static_cast<int>(p % 4) - 1;  // -1, 0, 1, 2
        // With two sets, index k has its results at 2 * k and 2 * k + 1, which is why the second
        // group needs 8 places.
        double w[4], b[4], n[4], pw[8], pb[8], pn[8];
        phylopart::pair_set_sums(c.n_plots, within, between, all.data(), 1, w, b, n);
        phylopart::pair_set_sums(c.n_plots, within, between, parts.data(), 2, pw, pb, pn);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(n[k], static_cast<double>(o.out.n_pairs[k])) << k;
            EXPECT_NEAR(1.0 - w[k] / b[k], o.out.global[k], 1e-14) << k;
            double left_out = 0.0;  // the pairs labelled -1 and 0
            for (std::size_t p = 0; p < n_pairs; ++p) {
                if (parts[p] >= 1) continue;
                // Turns a position back into a pair by taking off whole rows, where row a has
                // n_plots - 1 - a pairs. With 13 plots, position 12 uses up the 12 pairs of plot 0
                // and leaves a = 1 and rest = 0, the pair (1, 2).
                std::size_t a = 0, rest = p;
                while (rest >= c.n_plots - 1 - a) rest -= c.n_plots - 1 - a, ++a;
                left_out += phylopart::pair_defined((within[k][a] + within[k][a + 1 + rest]) / 2, between[k][p]);
            }
            // The pairs in the two sets and the defined pairs outside them must make up the count
            // of the single set, so no pair is lost or counted twice.
            EXPECT_EQ(pn[2 * k] + pn[2 * k + 1] + left_out, n[k]) << k;
        }
        // Makes sure that an undefined pair really occurred: (0, 1) is 0 / 0 for Ist.
        EXPECT_LT(n[phylopart::indices::ist], static_cast<double>(n_pairs));
    }
}

// Species 0 and 1 close together, species 2 far from both: a plot of the
// close pair has a tiny M that the scaling must keep, as long as
// keeps_digits() says so.
TEST(DiversityPartition, DistancesFarApartKeepTheirDigits) {
    const std::pair<double, double> spans[] = {{1e300, 1e-280}, {1e200, 1e-300}, {1, 1e-300}, {1e-300, 1e-310}};
    for (const auto& span : spans) {
        const double far = span.first, close = span.second;
        // Plot 0 holds species 0 and 1, the close pair; plot 1 holds species 1 and 2. M within
        // plot 0 is 2 * close / 4, and between the plots it is (close + 2 * far) / 4.
        Case c{2, 3, {1, 0, 1, 1, 0, 1}, {0, close, far, close, 0, far, far, far, 0}, {0, 1, 2}};
        // The digits are promised only where keeps_digits() says yes, so the checks below would
        // mean nothing for a span it rejects.
        ASSERT_TRUE(phylopart::keeps_digits(close, far)) << far;
        Outputs o(2);
        ASSERT_EQ(run(c, Weights::abundance, 1, o), DiversityStatus::ok);
        // Compared as a ratio, because an absolute tolerance of 1e-15 would accept 0 in place of a
        // value near 1e-280.
        EXPECT_NEAR(o.M[0] / (0.5 * close), 1.0, 1e-15) << far;
        EXPECT_NEAR(o.P[0] / close, 1.0, 1e-15) << far;
        const Terms between = reference_terms(c, Weights::abundance, 0, 1);
        EXPECT_NEAR(o.between[1][0] / static_cast<double>(between.M), 1.0, 1e-15) << far;
        for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(o.pairwise[k][0])) << far << k;
    }
    // The smaller distance is the first argument. A span from 1e-300 to 1e300 is too wide, while
    // 1e-280 to 1e300 above still passes, and a smallest distance of 0 is no obstacle.
    EXPECT_FALSE(phylopart::keeps_digits(1e-300, 1e300));
    EXPECT_TRUE(phylopart::keeps_digits(0.0, 1e300));
    EXPECT_TRUE(phylopart::keeps_digits(std::numeric_limits<double>::denorm_min(), 1.0));
}

// Sums of entries near the largest double overflow; the symmetry check's
// must not, or a difference of 1.7e308 goes unseen.
TEST(CheckDistances, SymmetryOfHugeEntries) {
    const double big = 1.7e308;
    const int index[] = {0, 1, 2};
    struct Row {
        std::vector<double> dist;
        phylopart::DistanceProblem problem;
    };
    using P = phylopart::DistanceProblem;
    // The first matrix has 1.7e308 facing 0, and two such entries already add up beyond the
    // largest double. The tiny matrices show that the tolerance follows the size of the entries:
    // 3e-300 against 4e-300 is a fault, though the difference is far below any fixed threshold.
    const std::vector<Row> rows{
        {{0, big, big, 0, 0, big, big, big, 0}, P::asymmetric},
        {{0, big, big, big, 0, big, big, big, 0}, P::none},
        {{0, 1e-300, 2e-300, 1e-300, 0, 3e-300, 2e-300, 3e-300, 0}, P::none},
        {{0, 1e-300, 2e-300, 1e-300, 0, 3e-300, 2e-300, 4e-300, 0}, P::asymmetric},
    };
    for (const Row& r : rows) {
        for (int threads : {1, 2}) {
            phylopart::DistanceCheck check;
            ASSERT_TRUE(phylopart::check_distances(r.dist.data(), 3, index, 3, threads,
                                                   InterruptPoll(), check));
            EXPECT_EQ(check.problem, r.problem) << r.dist[1];
        }
    }
    // Bands of their own scales, brought together: 150 species in three
    // bands, the huge entries in the last one only.
    const std::size_t n = 150;
    std::vector<double> dist(n * n, 1e-3);
    for (std::size_t i = 0; i < n; ++i) dist[i + i * n] = 0;
    // Species 149 is far from the first 140 species, on both sides of the diagonal, so these huge
    // entries are themselves symmetric.
    for (std::size_t i = 0; i < 140; ++i) dist[i + 149 * n] = dist[149 + i * n] = big;
    dist[3 + 1 * n] = 2e-3;  // asymmetric in the first band, against the others' magnitude
    std::vector<int> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<int>(i);
    phylopart::DistanceCheck check;
    ASSERT_TRUE(phylopart::check_distances(dist.data(), n, all.data(), n, 3, InterruptPoll(), check));
    EXPECT_EQ(check.problem, P::none);  // 1e-3 against 140 * 1.7e308: within rounding
    EXPECT_EQ(check.max_distance, big);
    // The zeros on the diagonal do not count as the smallest distance.
    EXPECT_EQ(check.min_distance, 1e-3);
    EXPECT_TRUE(check.keeps_digits);
    // The first mismatch is taken back before the next is made, so the fault found below can only
    // be the one at species 7 and 149, where 0 faces 1.7e308.
    dist[3 + 1 * n] = 1e-3;
    dist[149 + 7 * n] = 0;
    ASSERT_TRUE(phylopart::check_distances(dist.data(), n, all.data(), n, 3, InterruptPoll(), check));
    EXPECT_EQ(check.problem, P::asymmetric);
    EXPECT_EQ(check.row, 7u);
    EXPECT_EQ(check.column, 149u);
}

}  // namespace
