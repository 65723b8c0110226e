// The package's own tip distances: sums of the lengths along the path in
// both layouts, exact where heights far above would cancel them, refusals
// that write nothing, deep trees on a small stack, and stops at the poll;
// and the routines' heights, which keep the bits of the literal routines.

#include "cophenetic.h"
#include "fixtures.h"
#include "tree_list_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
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

    // The same through the routines' heights, from lengths by node.
    CopheneticStatus run_by_heights(DistanceLayout layout, Doubles& out) const {
        const phylopart::TreeEdges tree{static_cast<std::size_t>(n_tips),
                                        anc.size() + 1 - static_cast<std::size_t>(n_tips),
                                        anc.data(), des.data()};
        out.assign(entries(static_cast<std::size_t>(n_tips), layout), nan_sentinel);
        const InterruptPoll poll;
        Poller poller(poll);
        return phylopart::tip_distances_by_node(tree, by_node().data(), layout, out.data(), poller);
    }

    Doubles by_node() const {
        Doubles lengths_by_node(anc.size() + 1, 0.0);
        for (std::size_t r = 0; r < des.size(); ++r) {
            lengths_by_node[static_cast<std::size_t>(des[r]) - 1] = lengths[r];
        }
        return lengths_by_node;
    }

    // Tip by tip, as the header defines them: S(m, a) + S(m, b), each sum
    // from the tip up to the common ancestor, the tip's own edge first.
    Doubles path_sums() const {
        const auto n = static_cast<std::size_t>(n_tips);
        const Doubles length = by_node();
        Ints parents(anc.size() + 2, 0);
        for (std::size_t r = 0; r < des.size(); ++r) parents[static_cast<std::size_t>(des[r])] = anc[r];
        auto parent = [&](int v) { return parents[static_cast<std::size_t>(v)]; };
        auto ancestors = [&](int tip) {
            Ints path{tip};
            for (int v = parent(tip); v != 0; v = parent(v)) path.push_back(v);
            return path;
        };
        auto sum_up_to = [&](int tip, int top) {
            double s = 0.0;
            for (int v = tip; v != top; v = parent(v)) s += length[static_cast<std::size_t>(v) - 1];
            return s;
        };
        std::vector<Ints> up(n + 1);
        for (int t = 1; t <= n_tips; ++t) up[static_cast<std::size_t>(t)] = ancestors(t);
        Doubles out(n * n, 0.0);
        std::vector<char> on_path(parents.size(), 0);
        for (int a = 1; a <= n_tips; ++a) {
            for (const int v : up[static_cast<std::size_t>(a)]) on_path[static_cast<std::size_t>(v)] = 1;
            for (int b = 1; b <= n_tips; ++b) {
                if (a == b) continue;
                int m = 0;
                for (const int v : up[static_cast<std::size_t>(b)]) {
                    if (on_path[static_cast<std::size_t>(v)]) {
                        m = v;
                        break;
                    }
                }
                out[static_cast<std::size_t>(a - 1) * n + static_cast<std::size_t>(b - 1)] =
                    sum_up_to(a, m) + sum_up_to(b, m);
            }
            for (const int v : up[static_cast<std::size_t>(a)]) on_path[static_cast<std::size_t>(v)] = 0;
        }
        return out;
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

TEST(TipDistances, HeightsKeepTheBitsOfTheLiteralRoutinesInBothLayouts) {
    std::mt19937 random(2412);
    for (int round = 0; round < 600; ++round) {
        TreeList list = random_plain_tree(random, random_size(random), nullptr);
        const auto n = static_cast<std::size_t>(list.root - 1);
        list.cophen.assign(n * n, 0.0);
        Doubles literal;
        ASSERT_EQ(list.literal(literal), "") << round;
        const Edges edges = edges_of(list);
        Doubles matrix;
        ASSERT_EQ(edges.run_by_heights(DistanceLayout::matrix, matrix), CopheneticStatus::ok) << round;
        ASSERT_TRUE(same_bits(matrix, literal)) << round;
        Doubles below;
        ASSERT_EQ(edges.run_by_heights(DistanceLayout::lower_triangle, below), CopheneticStatus::ok)
            << round;
        ASSERT_TRUE(same_bits(below, lower_triangle(literal, n))) << round;
    }
}

// Random tip numbers, node numbers and row orders (lengths from -3 to 2e16,
// signed zeros), so that both the tips numbered in depth-first order and
// the others are met.
TEST(TipDistances, PathSumsInBothLayouts) {
    std::mt19937 random(2413);
    for (int round = 0; round < 400; ++round) {
        const Edges edges = edges_of(random_plain_tree(random, random_size(random), nullptr));
        const auto n = static_cast<std::size_t>(edges.n_tips);
        const Doubles want = edges.path_sums();
        Doubles matrix;
        ASSERT_EQ(edges.run(DistanceLayout::matrix, matrix), CopheneticStatus::ok) << round;
        ASSERT_TRUE(same_bits(matrix, want)) << round;
        Doubles below;
        ASSERT_EQ(edges.run(DistanceLayout::lower_triangle, below), CopheneticStatus::ok) << round;
        ASSERT_TRUE(same_bits(below, lower_triangle(want, n))) << round;
    }
}

// ((A:1,B:2):L,C:L) with its internal node numbered 5: heights of L cancel
// the path between A and B, the path sums keep it.
TEST(TipDistances, ShortPathsBelowLongOnesKeepTheirDigits) {
    struct Row {
        double a, b, deep;
        Doubles below;  // d(A,B), d(A,C), d(B,C)
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Row> rows{
        {1, 2, 1e16, {3, (1 + 1e16) + 1e16, (2 + 1e16) + 1e16}},
        {1e-9, 2e-9, 1e6, {1e-9 + 2e-9, (1e-9 + 1e6) + 1e6, (2e-9 + 1e6) + 1e6}},
        {1, 1, 1e308, {2, inf, inf}},
    };
    for (const Row& r : rows) {
        const Edges tree{3, {4, 5, 5, 4}, {5, 1, 2, 3}, {r.deep, r.a, r.b, r.deep}};
        Doubles below;
        ASSERT_EQ(tree.run(DistanceLayout::lower_triangle, below), CopheneticStatus::ok);
        EXPECT_TRUE(same_bits(below, r.below)) << r.deep;
        Doubles matrix;
        ASSERT_EQ(tree.run(DistanceLayout::matrix, matrix), CopheneticStatus::ok);
        EXPECT_TRUE(same_bits(lower_triangle(matrix, 3), r.below)) << r.deep;
        EXPECT_TRUE(same_bits(matrix, tree.path_sums())) << r.deep;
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

// The same caterpillar with its tips numbered backwards, against the
// depth-first order the walk takes: rows are reached through it.
TEST(TipDistances, DeepCaterpillarNumberedBackwards) {
    const int n = 3000;
    Edges tree = caterpillar(n);
    for (int& d : tree.des) {
        if (d <= n) d = n + 1 - d;
    }
    Doubles out;
    ASSERT_EQ(tree.run(DistanceLayout::lower_triangle, out), CopheneticStatus::ok);
    auto depth = [n](int tip) { return tip >= n - 1 ? n - 1 : tip; };
    std::size_t k = 0;
    std::size_t wrong = 0;
    for (int c = 1; c <= n; ++c) {
        for (int r = c + 1; r <= n; ++r) {
            // Tips y < x of the caterpillar as first built.
            const int x = n + 1 - c, y = n + 1 - r;
            if (out[k++] != static_cast<double>(depth(x) - y + 2)) ++wrong;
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
