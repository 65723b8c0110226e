// Running null summaries: Welford's updates against two-pass sums, values
// that are not finite left out, ties within the tolerance counted, and
// Chan's merge of two runs equal to one run over all values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "null_summary.h"

namespace {

using phylopart::NullSummary;

TEST(NullSummary, AgreesWithTwoPassSumsAndLeavesOutValuesThatAreNotFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> observed = {0.5, nan, 1.0};
    NullSummary summary(observed);
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal(0.4, 0.3);
    std::vector<std::vector<double>> kept(3);
    for (int r = 0; r < 200; ++r) {
        std::vector<double> values = {normal(random), normal(random), 1.0 + (r % 3 - 1) * 5e-7};
        if (r % 17 == 0) values[0] = std::numeric_limits<double>::infinity();
        if (r % 23 == 0) values[1] = nan;
        summary.add(values.data());
        for (int k = 0; k < 3; ++k) if (std::isfinite(values[k])) kept[k].push_back(values[k]);
    }
    const auto& s = summary.state();
    for (int k = 0; k < 3; ++k) {
        double mean = 0;
        for (double x : kept[k]) mean += x;
        mean /= kept[k].size();
        double squares = 0;
        for (double x : kept[k]) squares += (x - mean) * (x - mean);
        EXPECT_EQ(s.count[k], static_cast<double>(kept[k].size()));
        EXPECT_NEAR(s.mean[k], mean, 1e-13);
        EXPECT_NEAR(s.squares[k], squares, 1e-11);
    }
    // A NaN observed value has nothing at least or at most as large.
    EXPECT_EQ(s.at_least[1], 0.0);
    EXPECT_EQ(s.at_most[1], 0.0);
    // Values within 1e-6 of the observed 1 are ties, counted both ways.
    EXPECT_EQ(s.at_least[2], 200.0);
    EXPECT_EQ(s.at_most[2], 200.0);
}

TEST(NullSummary, MergedRunsAreOneRunOverAllValues) {
    const std::vector<double> observed = {0.1, 2.0};
    NullSummary whole(observed), first(observed), second(observed);
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> uniform(-1.0, 3.0);
    for (int r = 0; r < 90; ++r) {
        // Runs of different sizes and means, so that the correction term of
        // the merge matters.
        const double shift = r < 30 ? 0.0 : 5.0;
        const std::vector<double> values = {uniform(random) + shift, uniform(random) - shift};
        whole.add(values.data());
        (r < 30 ? first : second).add(values.data());
    }
    first.merge(second.state());
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(first.state().count[k], whole.state().count[k]);
        EXPECT_NEAR(first.state().mean[k], whole.state().mean[k], 1e-13);
        EXPECT_NEAR(first.state().squares[k], whole.state().squares[k], 1e-10 * whole.state().squares[k]);
        EXPECT_EQ(first.state().at_least[k], whole.state().at_least[k]);
        EXPECT_EQ(first.state().at_most[k], whole.state().at_most[k]);
    }
    // Merging an empty summary changes nothing.
    NullSummary empty(observed);
    const auto before = first.state();
    first.merge(empty.state());
    EXPECT_EQ(first.state().mean, before.mean);
    EXPECT_EQ(first.state().squares, before.squares);
}

}  // namespace

// The one rule of ties: absolute below 1, relative above, none for NaN.
TEST(TieTolerance, IsAbsoluteBelowOneAndRelativeAbove) {
    EXPECT_EQ(phylopart::tie_tolerance(0.01), 1e-6);
    EXPECT_EQ(phylopart::tie_tolerance(-0.5), 1e-6);
    EXPECT_EQ(phylopart::tie_tolerance(50.0), 1e-6 * 50.0);
    EXPECT_EQ(phylopart::tie_tolerance(-3.0), 1e-6 * 3.0);
    EXPECT_TRUE(std::isnan(phylopart::tie_tolerance(std::numeric_limits<double>::quiet_NaN())));
    // A value 0.99 tolerances below a small observed value is a tie.
    NullSummary summary({0.01});
    const double near = 0.01 - 0.99e-6;
    summary.add(&near);
    EXPECT_EQ(summary.state().at_least[0], 1.0);
}
