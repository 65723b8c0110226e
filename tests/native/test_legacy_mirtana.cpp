#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fixtures.h"
#include "literal_partition.h"
#include "legacy_mirtana.h"

namespace {

using phylopart::PartitionStatus;

constexpr double unwritten = -999.0;
const double nan = std::numeric_limits<double>::quiet_NaN();

enum Measure { ist, pst, bst, pist };

struct Fixture {
    int np = 0;
    int ns = 0;
    std::vector<double> abund;  // plot after plot
    std::vector<double> dist;   // column-major, species by species
    int abund_type = 1;
    std::vector<double> bounds;
};

struct Outcome {
    PartitionStatus status = PartitionStatus::ok;
    literal::Result result;
};

// Outputs start as `unwritten`, with one guard value past the last pair.
Outcome run_core(const Fixture& f, const InterruptPoll& interrupt = {}) {
    const std::size_t n_pairs =
        f.np > 1 ? static_cast<std::size_t>(f.np) * static_cast<std::size_t>(f.np - 1) / 2 : 0;
    Outcome run;
    run.result.global.fill(unwritten);
    for (std::vector<double>& v : run.result.pairwise) {
        v.assign(n_pairs + 1, unwritten);
    }
    phylopart::PartitionInput input;
    input.n_plots = f.np;
    input.n_species = f.ns;
    input.abund = f.abund.data();
    input.dist = f.dist.data();
    input.abund_type = f.abund_type;
    input.n_bounds = static_cast<int>(f.bounds.size());
    input.bounds = f.bounds.data();
    input.interrupt = interrupt;
    literal::Result& r = run.result;
    const phylopart::PartitionOutput output{
        &r.global[ist],          &r.global[pst],          &r.global[bst],
        &r.global[pist],         r.pairwise[ist].data(),  r.pairwise[pst].data(),
        r.pairwise[bst].data(),  r.pairwise[pist].data(),
    };
    run.status = phylopart::partition(input, output);
    for (std::vector<double>& v : r.pairwise) {
        EXPECT_EQ(v.back(), unwritten) << "written past the last pair";
        v.pop_back();
    }
    return run;
}

literal::Result reference(const Fixture& f, literal::EmptyClasses empty_classes) {
    return literal::partition(f.np, f.ns, f.abund, f.dist, f.abund_type, f.bounds, empty_classes,
                              unwritten);
}

bool same_value(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) {
        return std::isnan(x) && std::isnan(y);
    }
    return std::memcmp(&x, &y, sizeof x) == 0;
}

const char* const measure_names[] = {"Ist", "Pst", "Bst", "PIst"};

// Same bits, or NaN on both sides.
void expect_same(const literal::Result& actual, const literal::Result& expected) {
    for (int m = 0; m < 4; ++m) {
        EXPECT_PRED2(same_value, actual.global[m], expected.global[m])
            << "global " << measure_names[m];
        ASSERT_EQ(actual.pairwise[m].size(), expected.pairwise[m].size());
        for (std::size_t i = 0; i < actual.pairwise[m].size(); ++i) {
            EXPECT_PRED2(same_value, actual.pairwise[m][i], expected.pairwise[m][i])
                << measure_names[m] << " of pair " << i;
        }
    }
}

// Column-major matrix from its rows.
std::vector<double> by_columns(const std::vector<std::vector<double>>& rows) {
    const std::size_t n = rows.size();
    std::vector<double> flat(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            flat[i + j * n] = rows[i][j];
        }
    }
    return flat;
}

// Species a, b, c with d(a,b) = 0.3, d(a,c) = 0.9, d(b,c) = 0.6.
const std::vector<double> three_species_dist = by_columns({
    {0.0, 0.3, 0.9},
    {0.3, 0.0, 0.6},
    {0.9, 0.6, 0.0},
});

// One pair of plots: every index a number, its ratio the global value, and
// the bits of the literal rendering, which keeps every operation in the
// documented order and precision.
TEST(Partition, TwoPlotsGiveTheBitsOfTheLiteralRendering) {
    Fixture f;
    f.np = 2;
    f.ns = 3;
    f.abund = {1, 2, 0, /* plot 2 */ 0, 1, 3};
    f.dist = three_species_dist;  // no bounds: one class up to 0.9

    const Outcome run = run_core(f);
    ASSERT_EQ(run.status, PartitionStatus::ok);
    expect_same(run.result, reference(f, literal::EmptyClasses::poison));
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(measure_names[m]);
        EXPECT_TRUE(std::isfinite(run.result.pairwise[m][0]));
        EXPECT_EQ(run.result.global[m], run.result.pairwise[m][0]);
    }
}

TEST(Partition, AbundanceTypeTwoDrawsWithinAPlotWithoutReplacement) {
    Fixture f;
    f.np = 2;
    f.ns = 3;
    f.abund = {2, 3, 0, /* plot 2 */ 1, 0, 3};
    f.dist = three_species_dist;
    f.abund_type = 2;
    const Outcome corrected = run_core(f);
    ASSERT_EQ(corrected.status, PartitionStatus::ok);
    expect_same(corrected.result, reference(f, literal::EmptyClasses::poison));

    // Every other code leaves the draws with replacement.
    f.abund_type = 1;
    const Outcome plain = run_core(f);
    expect_same(plain.result, reference(f, literal::EmptyClasses::poison));
    EXPECT_NE(plain.result.pairwise[ist][0], corrected.result.pairwise[ist][0]);
    for (const int code : {0, 3, -2}) {
        SCOPED_TRACE(code);
        f.abund_type = code;
        expect_same(run_core(f).result, plain.result);
    }
}

Fixture four_plots() {
    Fixture f;
    f.np = 4;
    f.ns = 4;
    f.abund = {
        5, 3, 0, 1,    //
        0, 2, 6, 4,    //
        4, 4, 1, 0,    //
        1, 0, 7, 2.5,  //
    };
    f.dist = by_columns({
        {0.0, 1.0, 4.0, 4.5},
        {1.0, 0.0, 3.5, 4.0},
        {4.0, 3.5, 0.0, 2.0},
        {4.5, 4.0, 2.0, 0.0},
    });
    f.bounds = {1.5, 3.0};
    return f;
}

// Pair (a, b) of the four plots stands where the pair of a run on plots a and
// b alone stands, at (a-1)*np - a*(a-1)/2 + (b-a-1).
TEST(Partition, FourPlotsPairsFollowTheUpperTriangleRowByRow) {
    const Fixture all = four_plots();
    const Outcome run = run_core(all);
    ASSERT_EQ(run.status, PartitionStatus::ok);
    const int pairs[6][2] = {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};
    for (int position = 0; position < 6; ++position) {
        const int a = pairs[position][0], b = pairs[position][1];
        SCOPED_TRACE(testing::Message() << "pair (" << a << ", " << b << ")");
        EXPECT_EQ((a - 1) * all.np - a * (a - 1) / 2 + (b - a - 1), position);
        Fixture two = all;
        two.np = 2;
        two.abund.assign(all.abund.begin() + (a - 1) * all.ns, all.abund.begin() + a * all.ns);
        two.abund.insert(two.abund.end(), all.abund.begin() + (b - 1) * all.ns,
                         all.abund.begin() + b * all.ns);
        const Outcome alone = run_core(two);
        for (int m = 0; m < 4; ++m) {
            EXPECT_PRED2(same_value, run.result.pairwise[m][position], alone.result.pairwise[m][0])
                << measure_names[m];
            EXPECT_TRUE(std::isfinite(alone.result.pairwise[m][0])) << measure_names[m];
        }
    }
    expect_same(run.result, reference(all, literal::EmptyClasses::skip));
}

TEST(Partition, StopsWhereThePollAsksAndHoldsNothingAfterwards) {
    const Fixture f = four_plots();
    const Outcome plain = run_core(f);
    struct Countdown {
        int polls_left;
        int polls = 0;
    };
    InterruptPoll interrupt;
    interrupt.every = 1;
    interrupt.interrupted = [](void* data) {
        auto* countdown = static_cast<Countdown*>(data);
        ++countdown->polls;
        return --countdown->polls_left < 0;
    };
    Countdown never{1 << 30};
    interrupt.data = &never;
    const Outcome asked = run_core(f, interrupt);
    ASSERT_EQ(asked.status, PartitionStatus::ok);
    expect_same(asked.result, plain.result);
    ASSERT_GT(never.polls, 4);  // at the start, after each plot and after each row of pairs
    for (int stop_at = 0; stop_at < never.polls; ++stop_at) {
        SCOPED_TRACE(stop_at);
        Countdown countdown{stop_at};
        interrupt.data = &countdown;
        const Outcome stopped = run_core(f, interrupt);  // the sanitizer checks the release
        EXPECT_EQ(stopped.status, PartitionStatus::interrupted);
        for (int m = 0; m < 4; ++m) EXPECT_EQ(stopped.result.global[m], unwritten);
    }
}

TEST(Partition, FewerThanTwoPlotsGiveNaNGlobalsAndNoPairs) {
    Fixture f;
    f.ns = 2;
    f.dist = by_columns({{0.0, 1.0}, {1.0, 0.0}});
    for (const int np : {0, 1}) {
        SCOPED_TRACE(np);
        f.np = np;
        f.abund.assign(static_cast<std::size_t>(np * f.ns), 1.0);
        const Outcome run = run_core(f);  // also checks the guard after the (absent) pairs
        ASSERT_EQ(run.status, PartitionStatus::ok);
        for (int m = 0; m < 4; ++m) {
            EXPECT_TRUE(std::isnan(run.result.global[m])) << measure_names[m];
            EXPECT_TRUE(run.result.pairwise[m].empty());
        }
    }
}

TEST(Partition, IdenticalPlotsAreExactlyUndifferentiated) {
    Fixture f;
    f.np = 2;
    f.ns = 3;
    f.abund = {1, 2, 4, /* plot 2 */ 1, 2, 4};
    f.dist = by_columns({
        {0.0, 0.3, 0.7},
        {0.3, 0.0, 1.1},
        {0.7, 1.1, 0.0},
    });
    f.bounds = {0.5};
    const Outcome run = run_core(f);
    ASSERT_EQ(run.status, PartitionStatus::ok);
    for (int m = 0; m < 4; ++m) {
        EXPECT_EQ(run.result.pairwise[m][0], 0.0) << measure_names[m];
        EXPECT_EQ(run.result.global[m], 0.0) << measure_names[m];
    }
}

// A plot of one species has no pairing of two different species: its mean
// distance between individuals is 0, its mean distance between distinct
// species undefined.
TEST(Partition, SingleSpeciesPlotHasMeanDistanceZero) {
    Fixture f;
    f.np = 2;
    f.ns = 2;
    f.abund = {2, 0, /* plot 2 */ 1, 1};
    f.dist = by_columns({{0.0, 0.5}, {0.5, 0.0}});
    const Outcome run = run_core(f);
    ASSERT_EQ(run.status, PartitionStatus::ok);
    // D1 = 0, M1 = 0; D2 = 0.5, M2 = 0.25, P2 = 0.5; D12 = 0.5, M12 = 0.25, P12 = 0.5.
    EXPECT_EQ(run.result.pairwise[ist][0], 0.5);
    EXPECT_EQ(run.result.pairwise[pst][0], 0.5);
    EXPECT_TRUE(std::isnan(run.result.pairwise[bst][0]));   // M1 / D1 = 0 / 0
    EXPECT_TRUE(std::isnan(run.result.pairwise[pist][0]));  // P1 undefined
    EXPECT_EQ(run.result.global[pst], 0.5);
    expect_same(run.result, reference(f, literal::EmptyClasses::skip));
    EXPECT_TRUE(std::isnan(reference(f, literal::EmptyClasses::poison).pairwise[pst][0]));
}

// Distances 0.5 and 2.5 only: classes holding no pairing, wherever they lie
// and however many there are, change nothing.
TEST(Partition, EmptyClassesLeaveTheMeansAlone) {
    Fixture f;
    f.np = 3;
    f.ns = 4;
    f.abund = {
        1, 2, 1, 0,  //
        0, 1, 3, 2,  //
        2, 0, 1, 5,  //
    };
    f.dist = by_columns({
        {0.0, 0.5, 2.5, 2.5},
        {0.5, 0.0, 2.5, 2.5},
        {2.5, 2.5, 0.0, 0.5},
        {2.5, 2.5, 0.5, 0.0},
    });
    f.bounds = {1.0, 3.0};
    const Outcome baseline = run_core(f);
    for (int m = 0; m < 4; ++m) {
        for (const double value : baseline.result.pairwise[m]) {
            ASSERT_TRUE(std::isfinite(value)) << measure_names[m];
        }
    }

    std::vector<double> many_between;  // 150 bounds, 148 empty classes
    many_between.push_back(1.0);
    for (int k = 1; k <= 148; ++k) {
        many_between.push_back(1.0 + k / 100.0);
    }
    many_between.push_back(3.0);
    std::vector<double> many_then_largest;  // 120 bounds up to 2.19, then 2.5 appended
    for (int k = 0; k < 120; ++k) {
        many_then_largest.push_back(1.0 + k / 100.0);
    }
    const std::vector<std::vector<double>> empty_somewhere = {
        {1.0, 2.0, 3.0},   // in the middle
        {0.1, 1.0, 3.0},   // the first
        {1.0, 3.0, 10.0},  // the last, above every distance
        many_between,
        many_then_largest,
    };
    for (const std::vector<double>& bounds : empty_somewhere) {
        SCOPED_TRACE(testing::Message() << bounds.size() << " bounds");
        f.bounds = bounds;
        const Outcome run = run_core(f);
        ASSERT_EQ(run.status, PartitionStatus::ok);
        expect_same(run.result, baseline.result);
        expect_same(run.result, reference(f, literal::EmptyClasses::skip));
        EXPECT_TRUE(std::isnan(reference(f, literal::EmptyClasses::poison).global[pst]));
    }
}

TEST(Partition, LargestDistanceClosesTheLastClassOnlyAboveTheLastBound) {
    Fixture f = four_plots();  // largest distance 4.5
    f.bounds = {};
    const Outcome no_bounds = run_core(f);
    f.bounds = {4.5};  // equal: no extra class, the same single class
    expect_same(run_core(f).result, no_bounds.result);
    // Above the last bound only: 4.5 is appended as a third bound, and the
    // first class, up to 5, still takes every pairing.
    f.bounds = {5.0, 4.0};
    expect_same(run_core(f).result, no_bounds.result);
    expect_same(run_core(f).result, reference(f, literal::EmptyClasses::skip));
}

// Below the diagonal the matrix holds 7, above every bound: the pairing goes
// into the last class, as it would under a last bound of 7.
TEST(Partition, ClassSearchStopsAtTheLastClass) {
    Fixture f;
    f.np = 2;
    f.ns = 3;
    f.abund = {1, 2, 1, /* plot 2 */ 3, 1, 1};
    f.dist = by_columns({
        {0.0, 0.5, 2.5},
        {0.5, 0.0, 2.5},
        {7.0, 2.5, 0.0},
    });
    const std::vector<double> clamped_and_covering[][2] = {
        {{}, {7.0}},
        {{1.0, 3.0}, {1.0, 7.0}},
        {{1.0, 2.5}, {1.0, 7.0}},  // the largest distance is the last bound: no class after it
    };
    for (const auto& c : clamped_and_covering) {
        SCOPED_TRACE(testing::Message() << c[0].size() << " bounds");
        f.bounds = c[0];
        const Outcome clamped = run_core(f);
        ASSERT_EQ(clamped.status, PartitionStatus::ok);
        f.bounds = c[1];
        expect_same(clamped.result, run_core(f).result);
    }
}

TEST(Partition, CountsAreCheckedBeforeAnythingIsAllocated) {
    struct Case {
        int np, ns, nb;
        PartitionStatus status;
        const char* message;
    };
    const Case cases[] = {
        {-1, 2, 0, PartitionStatus::negative_plots, "n_plots must not be negative"},
        {2, -3, 0, PartitionStatus::negative_species, "n_species must not be negative"},
        {2, 2, -1, PartitionStatus::negative_bounds, "n_bounds must not be negative"},
        {2, 2, std::numeric_limits<int>::max(), PartitionStatus::too_many_bounds,
         "n_bounds must be less than 2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        double out[8];
        std::fill(out, out + 8, unwritten);
        phylopart::PartitionInput input;  // data pointers stay null: nothing may be read
        input.n_plots = c.np;
        input.n_species = c.ns;
        input.n_bounds = c.nb;
        const phylopart::PartitionOutput output{out,     out + 1, out + 2, out + 3,
                                                out + 4, out + 5, out + 6, out + 7};
        const std::size_t before = __sanitizer_get_current_allocated_bytes();
        EXPECT_EQ(phylopart::partition(input, output), c.status);
        EXPECT_EQ(__sanitizer_get_current_allocated_bytes(), before);
        EXPECT_STREQ(phylopart::status_message(c.status), c.message);
        EXPECT_TRUE(std::all_of(out, out + 8, [](double v) { return v == unwritten; }));
    }
}

// 2^20 species: the plot tables fit, the distances between every two species
// (about 2^40 of them) do not. All that was taken is given back.
TEST(Partition, StorageThatCannotBeHadIsReportedAndReleased) {
    const int np = 2;
    const int ns = 1 << 20;
    const std::vector<double> abund(static_cast<std::size_t>(np) * ns, 1.0);
    const double dist = 0.0;  // never reached
    double out[8];
    std::fill(out, out + 8, unwritten);
    phylopart::PartitionInput input;
    input.n_plots = np;
    input.n_species = ns;
    input.abund = abund.data();
    input.dist = &dist;
    const phylopart::PartitionOutput output{out,     out + 1, out + 2, out + 3,
                                            out + 4, out + 5, out + 6, out + 7};
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    EXPECT_EQ(phylopart::partition(input, output), PartitionStatus::out_of_memory);
    EXPECT_EQ(__sanitizer_get_current_allocated_bytes(), before);
    EXPECT_TRUE(std::all_of(out, out + 8, [](double v) { return v == unwritten; }));
    EXPECT_STREQ(phylopart::status_message(PartitionStatus::out_of_memory),
                 "cannot allocate memory for the working arrays of the diversity partition");
}

// Random tables of every shape the routine takes, odd values included
// (-0, negative values, NaN abundances, distances and bounds, asymmetric
// matrices, unordered bounds): the routine gives the bits of the plain
// rendering, and those of the original wherever the original gives a number.
TEST(Partition, MatchesThePlainRenderingOnRandomTables) {
    std::mt19937 rng(20240611u);
    auto pick = [&rng](unsigned n) { return static_cast<int>(rng() % n); };
    auto distance = [&] { return pick(50) == 0 ? nan : pick(1000) / 250.0; };
    std::size_t numbers_compared = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        Fixture f;
        f.np = pick(6);
        f.ns = pick(7);
        f.abund_type = pick(3);
        for (int i = 0; i < f.np * f.ns; ++i) {
            const int r = pick(40);
            double v = 0.0;
            if (r >= 16 && r < 32) {
                v = 1 + pick(4);
            } else if (r >= 32 && r < 38) {
                v = (pick(1000) + 1) / 97.0;
            } else if (r == 38) {
                v = -0.0;
            } else if (r == 39) {
                v = pick(2) == 0 ? -1.5 : nan;
            }
            f.abund.push_back(v);
        }
        const bool symmetric = pick(5) != 0;
        f.dist.assign(static_cast<std::size_t>(f.ns * f.ns), 0.0);
        for (int i = 0; i < f.ns; ++i) {
            for (int j = i + 1; j < f.ns; ++j) {
                const double d = distance();
                f.dist[i + j * f.ns] = d;
                f.dist[j + i * f.ns] = symmetric ? d : distance();
            }
        }
        const int nb = pick(5);
        for (int k = 0; k < nb; ++k) {
            f.bounds.push_back(pick(40) == 0 ? nan : pick(1000) / 250.0);
        }
        if (pick(4) != 0) {
            std::sort(f.bounds.begin(), f.bounds.end());
        }
        SCOPED_TRACE(testing::Message() << "trial " << trial);

        const Outcome run = run_core(f);
        ASSERT_EQ(run.status, PartitionStatus::ok);
        expect_same(run.result, reference(f, literal::EmptyClasses::skip));
        const literal::Result original = reference(f, literal::EmptyClasses::poison);
        for (int m = 0; m < 4; ++m) {
            for (std::size_t i = 0; i < original.pairwise[m].size(); ++i) {
                if (!std::isnan(original.pairwise[m][i])) {
                    EXPECT_PRED2(same_value, run.result.pairwise[m][i], original.pairwise[m][i]);
                    ++numbers_compared;
                }
            }
        }
    }
    EXPECT_GT(numbers_compared, 4000u);
}


// Random communities for the bit-for-bit comparison: plots of very
// different sizes (the core takes plots side by side and pads the shorter
// lists), empty plots, odd values and odd class bounds.
struct CommunityShape {
    int max_plots;
    int max_species;
    int max_bounds;
};

Fixture random_community(std::mt19937& rng, const CommunityShape& shape) {
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::uint64_t na_bits = 0x7FF00000000007A2u;  // R's NA
    double na;
    std::memcpy(&na, &na_bits, sizeof na);
    const double odd_values[] = {nan, -nan, na, -0.0, -1.5, 1e-310, 1e300};
    Fixture f;
    f.np = pick(shape.max_plots + 1);
    f.ns = pick(shape.max_species + 1);
    f.abund_type = pick(3);
    const bool counts = pick(2) == 0;
    for (int p = 0; p < f.np; ++p) {
        const int fill = pick(5);  // share of present species, in quarters
        for (int s = 0; s < f.ns; ++s) {
            double v = 0.0;
            if (pick(4) < fill) {
                v = counts ? 1 + pick(9) : (pick(1000) + 1) / 97.0;
                if (pick(60) == 0) {
                    v = odd_values[pick(7)];
                }
            }
            f.abund.push_back(v);
        }
    }
    const bool symmetric = pick(4) != 0;
    const int nan_rate = pick(2) == 0 ? 20 : 1000000;
    auto distance = [&] {
        if (pick(nan_rate) == 0) {
            return pick(2) == 0 ? nan : na;
        }
        return pick(30) == 0 ? -pick(100) / 50.0 : pick(1000) / 250.0;
    };
    f.dist.assign(static_cast<std::size_t>(f.ns) * static_cast<std::size_t>(f.ns), 0.0);
    for (int i = 0; i < f.ns; ++i) {
        f.dist[static_cast<std::size_t>(i) * (f.ns + 1)] = pick(10) == 0 ? nan : 0.0;  // never read
        for (int j = i + 1; j < f.ns; ++j) {
            const double d = distance();
            f.dist[i + static_cast<std::size_t>(j) * f.ns] = d;
            f.dist[j + static_cast<std::size_t>(i) * f.ns] = symmetric ? d : distance();
        }
    }
    const int nb = pick(3) == 0 ? 0 : pick(shape.max_bounds + 1);
    for (int k = 0; k < nb; ++k) {
        f.bounds.push_back(pick(60) == 0 ? nan : pick(1000) / 250.0);
    }
    if (pick(3) != 0) {
        std::sort(f.bounds.begin(), f.bounds.end());
    }
    return f;
}

TEST(Partition, SameBitsAsTheLiteralRenderingOnRandomCommunities) {
    std::mt19937 rng(7130u);
    const CommunityShape shapes[] = {
        {8, 9, 4},     // every small case, single class and few
        {8, 12, 40},   // many bounds, most classes empty
        {40, 30, 300}, // blocks of plots, sums of several chunks, wide class numbers
    };
    const int trials[] = {600, 200, 30};
    std::size_t finite_values = 0;
    for (int shape = 0; shape < 3; ++shape) {
        for (int trial = 0; trial < trials[shape]; ++trial) {
            const Fixture f = random_community(rng, shapes[shape]);
            SCOPED_TRACE(testing::Message() << "shape " << shape << ", trial " << trial << ": "
                                            << f.np << " plots, " << f.ns << " species, "
                                            << f.bounds.size() << " bounds");
            const Outcome run = run_core(f);
            ASSERT_EQ(run.status, PartitionStatus::ok);
            expect_same(run.result, reference(f, literal::EmptyClasses::skip));
            for (const std::vector<double>& values : run.result.pairwise) {
                finite_values += static_cast<std::size_t>(
                    std::count_if(values.begin(), values.end(),
                                  [](double v) { return std::isfinite(v); }));
            }
        }
    }
    EXPECT_GT(finite_values, 10000u);  // the comparison is not all NaN
}

// More than 65534 classes: class numbers no longer fit in 16 bits.
TEST(Partition, SameBitsAsTheLiteralRenderingWithTensOfThousandsOfClasses) {
    std::mt19937 rng(99u);
    Fixture f;
    f.np = 5;
    f.ns = 8;
    f.abund.assign(static_cast<std::size_t>(f.np * f.ns), 0.0);
    for (double& v : f.abund) {
        v = static_cast<double>(rng() % 3);
    }
    f.dist.assign(static_cast<std::size_t>(f.ns * f.ns), 0.0);
    for (double& d : f.dist) {
        d = (rng() % 70000) / 10000.0;
    }
    for (int k = 0; k < 70000; ++k) {
        f.bounds.push_back(k / 10000.0);
    }
    f.bounds[123] = nan;  // ends every search above it at class 124
    const std::vector<double> without_nan(f.bounds.begin() + 124, f.bounds.end());
    for (const std::vector<double>& bounds : {f.bounds, without_nan}) {
        Fixture g = f;
        g.bounds = bounds;
        const Outcome run = run_core(g);
        ASSERT_EQ(run.status, PartitionStatus::ok);
        expect_same(run.result, reference(g, literal::EmptyClasses::skip));
        EXPECT_TRUE(std::isfinite(run.result.global[pst]));
    }
}

}  // namespace
