// The package's own tip distances: the bits of the literal routines in both
// layouts, refusals that write nothing, deep trees on a small stack, and
// stops at the poll.

#include "cophenetic.h"
#include "fixtures.h"
#include "tree_list_fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <random>
#include <vector>

namespace {

using namespace tree_list_fixture;
using phylopart::CopheneticStatus;
using phylopart::DistanceLayout;

std::size_t entries(std::size_t n, DistanceLayout layout) {
    return layout == DistanceLayout::matrix ? n * n : n * (n - 1) / 2;
}

// A tree in the form tip_distances() takes: tips 1..n_tips, root n_tips + 1.
struct Edges {
    int n_tips = worked_example::root - 1;
    Ints anc = worked_example::anc;
    Ints des = worked_example::des;
    Doubles lengths{0.5, 1.0, 2.0, 0.75, 1.5, 0.25};

    // The core's result in a buffer of NaN sentinels.
    CopheneticStatus run(DistanceLayout layout, Doubles& out, const InterruptPoll& poll = {}) const {
        const phylopart::TreeEdges tree{static_cast<std::size_t>(n_tips),
                                        anc.size() + 1 - static_cast<std::size_t>(n_tips),
                                        anc.data(), des.data()};
        out.assign(entries(static_cast<std::size_t>(n_tips), layout), nan_sentinel);
        return phylopart::tip_distances(tree, lengths.data(), layout, out.data(), poll);
    }
};

// The edges of a plain tree list with the lengths that sortedges gives their
// descendants.
Edges edges_of(const TreeList& list) {
    Edges edges;
    edges.n_tips = list.root - 1;
    const auto rows = static_cast<std::size_t>(list.endofclade);
    edges.anc.assign(list.anc.begin(), list.anc.begin() + static_cast<std::ptrdiff_t>(rows));
    edges.des.assign(list.des.begin(), list.des.begin() + static_cast<std::ptrdiff_t>(rows));
    const Doubles by_node = list.sorted();
    edges.lengths.clear();
    for (const int d : edges.des) edges.lengths.push_back(by_node[static_cast<std::size_t>(d) - 1]);
    return edges;
}

Doubles lower_triangle(const Doubles& matrix, std::size_t n) {
    Doubles below;
    for (std::size_t column = 0; column < n; ++column) {
        for (std::size_t row = column + 1; row < n; ++row) below.push_back(matrix[column * n + row]);
    }
    return below;
}

TEST(TipDistances, WorkedExampleAndOneTip) {
    Doubles out;
    ASSERT_EQ(Edges{}.run(DistanceLayout::matrix, out), CopheneticStatus::ok);
    EXPECT_TRUE(same_bits(out, worked_example::cophenetic));
    ASSERT_EQ(Edges{}.run(DistanceLayout::lower_triangle, out), CopheneticStatus::ok);
    EXPECT_TRUE(same_bits(out, {3, 3.75, 2.5, 4.75, 3.5, 1.75}));

    const Edges one_tip{1, {2}, {1}, {0.5}};
    ASSERT_EQ(one_tip.run(DistanceLayout::matrix, out), CopheneticStatus::ok);
    EXPECT_TRUE(same_bits(out, {0.0}));
    ASSERT_EQ(one_tip.run(DistanceLayout::lower_triangle, out), CopheneticStatus::ok);
    EXPECT_TRUE(out.empty());
}

TEST(TipDistances, SameBitsAsTheLiteralRoutinesInBothLayouts) {
    std::mt19937 random(2412);
    for (int round = 0; round < 600; ++round) {
        TreeList list = random_plain_tree(random, random_size(random), nullptr);
        const auto n = static_cast<std::size_t>(list.root - 1);
        list.cophen.assign(n * n, 0.0);
        Doubles literal;
        ASSERT_EQ(list.literal(literal), "") << round;
        const Edges edges = edges_of(list);
        Doubles matrix;
        ASSERT_EQ(edges.run(DistanceLayout::matrix, matrix), CopheneticStatus::ok) << round;
        ASSERT_TRUE(same_bits(matrix, literal)) << round;
        Doubles below;
        ASSERT_EQ(edges.run(DistanceLayout::lower_triangle, below), CopheneticStatus::ok) << round;
        ASSERT_TRUE(same_bits(below, lower_triangle(literal, n))) << round;
    }
}

TEST(TipDistances, RefusesWhatIsNotATreeAndWritesNothing) {
    const std::vector<std::pair<const char*, std::function<void(Edges&)>>> cases{
        {"a tip as ancestor", [](Edges& e) { e.anc[4] = 2; }},
        {"the root as descendant", [](Edges& e) { e.des[0] = 5; }},
        {"a node beyond the last", [](Edges& e) { e.des[1] = 8; }},
        {"node 0", [](Edges& e) { e.des[1] = 0; }},
        {"an ancestor beyond the last", [](Edges& e) { e.anc[1] = 8; }},
        {"two parents", [](Edges& e) { e.des[2] = 1; }},
        // 6 and 7 below each other, out of the root's reach.
        {"a cycle", [](Edges& e) { e = {4, {6, 7, 5, 5, 6, 7}, {7, 6, 1, 2, 3, 4}, e.lengths}; }},
        {"no internal node", [](Edges& e) { e = {4, {5, 5, 5}, {1, 2, 3}, {1, 1, 1}}; }},
    };
    for (const auto& c : cases) {
        Edges edges;
        c.second(edges);
        for (const DistanceLayout layout : {DistanceLayout::matrix, DistanceLayout::lower_triangle}) {
            Doubles out;
            EXPECT_EQ(edges.run(layout, out), CopheneticStatus::not_a_tree) << c.first;
            EXPECT_TRUE(same_bits(out, Doubles(out.size(), nan_sentinel))) << c.first;
        }
    }
}

// Node root + i holds tip i + 1 and node root + i + 1, the deepest node tips
// n - 1 and n; every edge has length 1, so tips a < b are at distance
// h(b) - a + 2, h(b) the depth of b, but for the deepest two, at 2.
Edges caterpillar(int n) {
    Edges tree{n, {}, {}, {}};
    const int root = n + 1;
    for (int i = 0; i < n - 2; ++i) {
        tree.anc.insert(tree.anc.end(), {root + i, root + i});
        tree.des.insert(tree.des.end(), {root + i + 1, i + 1});
    }
    tree.anc.insert(tree.anc.end(), {2 * n - 1, 2 * n - 1});
    tree.des.insert(tree.des.end(), {n - 1, n});
    tree.lengths.assign(tree.anc.size(), 1.0);
    return tree;
}

TEST(TipDistances, DeepCaterpillarOnASmallStack) {
    const int n = 6000;
    const Edges tree = caterpillar(n);
    Doubles out;
    CopheneticStatus status = CopheneticStatus::not_a_tree;
    ASSERT_TRUE(on_small_stack([&] { status = tree.run(DistanceLayout::lower_triangle, out); }));

    ASSERT_EQ(status, CopheneticStatus::ok);
    auto depth = [n](int tip) { return tip >= n - 1 ? n - 1 : tip; };
    std::size_t k = 0;
    std::size_t wrong = 0;
    for (int a = 1; a <= n; ++a) {
        for (int b = a + 1; b <= n; ++b) {
            const int expected = a == n - 1 ? 2 : depth(b) - a + 2;
            if (out[k++] != static_cast<double>(expected)) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(TipDistances, StopsAtThePollThatAsksFor) {
    std::mt19937 random(9);
    const Edges edges = edges_of(random_plain_tree(random, 120, nullptr));
    CountingPoll counter;
    const InterruptPoll poll = counter.poll(1000);
    Doubles out;
    ASSERT_EQ(edges.run(DistanceLayout::matrix, out, poll), CopheneticStatus::ok);
    const int polls = counter.calls;
    // Once at the start, then as the tree is laid out (a few hundred sums)
    // and as the columns are written, 120 entries at a time.
    EXPECT_GE(polls, 1 + 120 * 120 / (1000 + 120));
    EXPECT_LE(polls, 1 + (120 * 120 + 4000) / 1000);
    for (int stop_at = 1; stop_at <= polls; ++stop_at) {
        counter = {0, stop_at};
        ASSERT_EQ(edges.run(DistanceLayout::matrix, out, poll), CopheneticStatus::interrupted);
        ASSERT_EQ(counter.calls, stop_at);
    }
    counter = {0, 1};
    ASSERT_EQ(edges.run(DistanceLayout::matrix, out, poll), CopheneticStatus::interrupted);
    EXPECT_TRUE(same_bits(out, Doubles(out.size(), nan_sentinel)));
}

}  // namespace
