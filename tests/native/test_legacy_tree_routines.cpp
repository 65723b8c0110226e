/*
 * Checks the routines that turn a tree's edge rows into a tip-by-tip distance matrix, and
 * tree_list_problem, which tells which inputs must not reach them. Row r puts des[r] below anc[r]
 * with length edges[r]; tips are 1 to root - 1, clades the numbers above root. sortedges moves
 * lengths into slots by node number, vcv_internal reads those slots and adds shared path lengths
 * onto vcv, and vcv_to_cophenetic turns vcv into distances, so their order is fixed. Expected
 * results come from worked matrices, from simpler reference versions run on seeded random input,
 * and from what a failed call leaves behind.
 */
#include "legacy_tree_routines.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// An exception of another type is not caught here and leaves the helper, so the type is tested as
// well as the text. ADD_FAILURE records a missing throw without ending the test, so checks on what
// the call left behind still run.
template <typename Exception>
void expect_throws(const std::function<void()>& run, const char* message) {
    try {
        run();
        ADD_FAILURE() << "nothing thrown, expected " << message;
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

void expect_out_of_range(const std::function<void()>& run) {
    // EXPECT_STREQ compares the whole message, so a text that went on with the index and the size
    // would fail here.
    expect_throws<std::out_of_range>(run, "vector::_M_range_check");
}

// The worked example, with the matrices the routines fill.
struct Tree {
    int root = worked_example::root;
    int maxnode = worked_example::maxnode;
    int endofclade = worked_example::endofclade;
    Ints anc = worked_example::anc;
    Ints des = worked_example::des;
    Doubles edges = worked_example::edges;
    // One slot for each node number 1 to 7, with node k at index k - 1, and below it a 4 x 4
    // matrix, since N is root - 1. A test that changes root or maxnode has to resize both.
    Doubles sortededges = Doubles(7, 0.0);
    Doubles vcv = Doubles(16, 0.0);

    // The three routines as the R entry runs them; returns the cophenetic matrix.
    Doubles run(Doubles cophenetic) {
        // The slots must be filled before vcv_internal reads them. The clade lengths are added
        // onto whatever vcv holds, so a second run on the same Tree would count them twice; tests
        // copy or rebuild the Tree for each run.
        sortedges(edges, sortededges, des);
        vcv_internal(maxnode, root, endofclade, anc, des, sortededges, vcv);
        vcv_to_cophenetic(root, vcv, cophenetic);
        return cophenetic;
    }
    // The argument is copied before the routines start, so the cophenetic matrix begins with the
    // starting values of vcv and the right size, not with the filled vcv.
    Doubles run() { return run(vcv); }

    // Starts from an empty list and returns nothing when the routine throws. Tests of appending,
    // or of the tips gathered before a failure, therefore call gatherdescendants themselves.
    Ints gather(int node) const {
        Ints tips;
        gatherdescendants(node, root, endofclade, tips, anc, des);
        return tips;
    }
};

// Tips 1 and 2 share the edge of node 6 (0.5), tips 3 and 4 that of node 7 (0.75). The diagonal
// adds each tip's own edge: 0.5 + 1.0 = 1.5, 0.5 + 2.0 = 2.5, 0.75 + 1.5 = 2.25 and 0.75 + 0.25 =
// 1.0. Pairs from different clades share nothing and stay 0.
const Doubles example_vcv{1.5, 0.5, 0, 0, 0.5, 2.5, 0, 0, 0, 0, 2.25, 0.75, 0, 0, 0.75, 1.0};

TEST(TreeDistances, WorkedExampleToTheBit) {
    Tree tree;
    const Doubles cophenetic = tree.run();
    // Index 4 belongs to the root, node 5. No row has the root as descendant, so that slot keeps
    // its starting 0.
    EXPECT_TRUE(same_bits(tree.sortededges, {1.0, 2.0, 1.5, 0.25, 0, 0.5, 0.75}));
    EXPECT_TRUE(same_bits(tree.vcv, example_vcv));
    EXPECT_TRUE(same_bits(cophenetic, worked_example::cophenetic));
}

TEST(TreeDistances, RowOrderOfTipsDoesNotShowInZeroStartedResult) {
    Tree tree;
    // Tips 1 and 2 change rows together with their lengths, so each keeps its own edge and only
    // the order of gathering becomes 2, 1.
    tree.des = {6, 2, 1, 7, 3, 4};
    tree.edges = {0.5, 2.0, 1.0, 0.75, 1.5, 0.25, 0.0};
    EXPECT_TRUE(same_bits(tree.run(), worked_example::cophenetic));
    EXPECT_TRUE(same_bits(tree.vcv, example_vcv));
}

TEST(TreeDistances, LaterRowWinsAndRootSlotIsIgnored) {
    Tree tree;
    // The added row names tip 1 again. endofclade stays at 6, so gathering does not scan this row,
    // while sortedges goes through the whole of des and takes its length.
    tree.anc.push_back(6);
    tree.des.push_back(1);
    tree.edges = {0.5, 1.0, 2.0, 0.75, 1.5, 0.25, 9.0, 0.0};
    tree.sortededges = Doubles(8, 0.0);
    tree.sortededges[4] = 100.0;  // the root's slot, which no row fills
    sortedges(tree.edges, tree.sortededges, tree.des);
    EXPECT_TRUE(same_bits(tree.sortededges, {9.0, 2.0, 1.5, 0.25, 100.0, 0.5, 0.75, 0.0}));
    vcv_internal(tree.maxnode, tree.root, tree.endofclade, tree.anc, tree.des,
                 tree.sortededges, tree.vcv);
    Doubles expected = example_vcv;
    // Tip 1 now has length 9.0 in place of 1.0, which gives 0.5 + 9.0. The 100.0 in the root's
    // slot must show up nowhere in the matrix.
    expected[0] = 9.5;
    EXPECT_TRUE(same_bits(tree.vcv, expected));
}

TEST(TreeDistances, GatheringFollowsRowOrderDepthFirst) {
    Tree tree;
    tree.root = 6;
    tree.endofclade = 8;
    tree.anc = {6, 7, 7, 8, 8, 6, 9, 9};
    tree.des = {7, 3, 8, 1, 2, 9, 4, 5};
    // Row 0 leads to node 7, whose rows give tip 3 and then node 8 with tips 1 and 2. Only when
    // node 7 is finished does the scan of node 6 go on to node 9 with tips 4 and 5.
    EXPECT_EQ(tree.gather(6), (Ints{3, 1, 2, 4, 5}));
    EXPECT_EQ(tree.gather(7), (Ints{3, 1, 2}));
    EXPECT_EQ(tree.gather(8), (Ints{1, 2}));
    // Node 10 stands in no anc row, which gives an empty list and not an error.
    EXPECT_EQ(tree.gather(10), Ints{});

    Ints tips{42};  // appended to, not cleared
    gatherdescendants(9, tree.root, tree.endofclade, tips, tree.anc, tree.des);
    EXPECT_EQ(tips, (Ints{42, 4, 5}));

    // Rows past endofclade are not scanned.
    tree.endofclade = 5;
    // Rows 0 to 4 still hold nodes 7 and 8 in full, but the row that leads from node 6 to node 9
    // is row 5, so tips 4 and 5 drop out.
    EXPECT_EQ(tree.gather(6), (Ints{3, 1, 2}));
    tree.endofclade = 0;
    EXPECT_EQ(tree.gather(6), Ints{});
}

TEST(TreeDistances, NoCladeGatheredLeavesOnlyTipEdges) {
    // With endofclade 0 the clades are visited but no row is scanned; with maxnode 0 there is no
    // node above root to visit. Either way the inner edges 0.5 and 0.75 are lost and the diagonal
    // holds the tips' own edges alone.
    for (int variant = 0; variant < 2; ++variant) {
        Tree tree;
        (variant == 0 ? tree.endofclade : tree.maxnode) = 0;
        const Doubles cophenetic = tree.run();
        EXPECT_TRUE(same_bits(tree.vcv, {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1.5, 0, 0, 0, 0, 0.25}));
        EXPECT_EQ(cophenetic[1], 1.0 + 2.0);
        EXPECT_EQ(cophenetic[2 * 4 + 3], 1.5 + 0.25);
    }
}

TEST(TreeDistances, NonZeroStartIsAddedOntoValueAtFirstGatheredTip) {
    // Clade 6 holds tips 1 and 2: whichever is gathered first is `a`, and the
    // value at (a - 1) N + (b - 1) plus the length goes to both positions.
    for (const bool two_first : {false, true}) {
        Tree tree;
        if (two_first) tree.des = {6, 2, 1, 7, 3, 4};
        Doubles vcv(16, 0.0);
        vcv[1] = 10.0;    // (1, 2)
        vcv[4] = 20.0;    // (2, 1)
        vcv[0] = 0.125;   // diagonal of tip 1
        // A single clade is added here, without the tips' own edges: the diagonal of tip 1 becomes
        // 0.125 + 0.5, that of tip 2 becomes 0 + 0.5, and tips 3 and 4 are untouched.
        descend_vcv(6, 0.5, tree.root, tree.endofclade, tree.anc, tree.des, vcv);
        const double pair = two_first ? 20.5 : 10.5;
        EXPECT_TRUE(same_bits(vcv, {0.625, pair, 0, 0, pair, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST(TreeDistances, CopheneticReadsUpperTriangleOnlyAndKeepsTheRest) {
    // 3 tips; the lower triangle of vcv is garbage that must not be read, and
    // the entries beyond N * N of the output are kept.
    Doubles vcv{1.0, 0.25, 0.5, -99, 2.0, 0.75, -99, -99, 4.0};
    const Doubles vcv_before = vcv;
    Doubles cophenetic(11, 7.0);
    // Root 4 means N = 3. A distance is the two diagonal values less twice the shared part: 1.0 +
    // 2.0 - 2 * 0.25 = 2.5, 1.0 + 4.0 - 2 * 0.5 = 4.0 and 2.0 + 4.0 - 2 * 0.75 = 4.5.
    vcv_to_cophenetic(4, vcv, cophenetic);
    EXPECT_TRUE(same_bits(vcv, vcv_before));
    EXPECT_TRUE(same_bits(cophenetic, {0, 2.5, 4.0, 2.5, 0, 4.5, 4.0, 4.5, 0, 7.0, 7.0}));
    // The same array as input and output gives the same matrix.
    vcv_to_cophenetic(4, vcv, vcv);
    EXPECT_TRUE(same_bits(vcv, Doubles(cophenetic.begin(), cophenetic.begin() + 9)));
}

TEST(TreeDistances, CopheneticOfOneTipOrNone) {
    Doubles cophenetic(3, 7.0);
    Doubles vcv(3, 5.0);
    vcv_to_cophenetic(2, vcv, cophenetic);
    EXPECT_TRUE(same_bits(cophenetic, {0.0, 7.0, 7.0}));
    // Root 1 means N = 0 and the smaller roots a negative N; none of them may write an entry or
    // throw.
    for (const int root : {1, 0, -5}) {
        Doubles untouched(3, 7.0);
        vcv_to_cophenetic(root, vcv, untouched);
        EXPECT_TRUE(same_bits(untouched, Doubles(3, 7.0))) << root;
    }
    // One tip: its own edge is the whole vcv, and its distance to itself is 0.
    Tree tree;
    tree.root = 2;
    // maxnode equal to root leaves no clade to gather, so the tip's slot alone fills the matrix.
    tree.maxnode = 2;
    tree.anc = {2};
    tree.des = {1};
    tree.edges = {3.0, 0.0};
    tree.sortededges = {0.0, 0.0};
    tree.vcv = {0.0};
    EXPECT_TRUE(same_bits(tree.run(), {0.0}));
    EXPECT_TRUE(same_bits(tree.vcv, {3.0}));
}

TEST(TreeDistances, SortedgesFailsOnRowBeyondEdgesAfterFillingEarlierPositions) {
    Doubles sorted(3, 7.0);
    // Slot 1 takes 0.1. Slot 2 takes 0.2 from row 1 and then meets row 3, which has no edge, and
    // the call throws. Slot 3 is not reached and keeps 7.0, although its own row has a length.
    expect_out_of_range([&] { sortedges({0.1, 0.2, 0.3}, sorted, {1, 2, 3, 2}); });
    EXPECT_TRUE(same_bits(sorted, {0.1, 0.2, 7.0}));

    // Rows beyond edges that name no position, and an empty target, are fine.
    Doubles small(2, 7.0);
    // Descendants 3, 0 and -1 name none of the two slots, so their missing lengths are not looked
    // up.
    sortedges({0.1, 0.2}, small, {1, 2, 3, 0, -1});
    EXPECT_TRUE(same_bits(small, {0.1, 0.2}));
    Doubles empty;
    sortedges({}, empty, {1});
    EXPECT_TRUE(empty.empty());
}

// sortedges as first written: every slot compared with every row.
void sortedges_slot_by_slot(const Doubles& edges, Doubles& sortededges, const Ints& des) {
    for (std::size_t p = 0; p < sortededges.size(); ++p) {
        for (std::size_t r = 0; r < des.size(); ++r) {
            // Going on after a match makes the last row win. The lookup throws only for a row that
            // names the current slot, which leaves the slots before it complete and those after it
            // at their starting values; the one-pass version has to reproduce both.
            if (des[r] == static_cast<std::int64_t>(p) + 1) sortededges[p] = edges.at(r);
        }
    }
}

TEST(TreeDistances, SortedgesInOnePassMatchesSlotBySlotFillAndItsFailure) {
    std::mt19937 random(4111);
    int failures = 0;
    for (int round = 0; round < 20000; ++round) {
        auto pick = [&](int lo, int hi) { return lo + static_cast<int>(random() % (hi - lo + 1)); };
        const auto n_slots = static_cast<std::size_t>(pick(0, 8));
        Ints des(static_cast<std::size_t>(pick(0, 10)));
        // The range reaches below 1 and above the number of slots, so some rows name no slot.
        for (int& d : des) d = pick(-1, static_cast<int>(n_slots) + 2);
        // Edges may be shorter than des, which can throw, or up to two longer, which must not
        // matter.
        Doubles edges(static_cast<std::size_t>(pick(0, static_cast<int>(des.size()) + 2)));
        for (double& e : edges) e = pick(1, 1000) / 8.0;
        Doubles start(n_slots);
        // Starting values are negative and edge lengths positive, so a slot left alone cannot be
        // mistaken for a filled one. Eighths are exact in a double, which suits the comparison by
        // bits.
        for (double& x : start) x = -pick(1, 1000) / 8.0;

        Doubles want = start;
        bool want_throw = false;
        try {
            sortedges_slot_by_slot(edges, want, des);
        } catch (const std::out_of_range&) {
            want_throw = true;
        }
        Doubles got = start;
        bool got_throw = false;
        try {
            sortedges(edges, got, des);
        } catch (const std::out_of_range& e) {
            got_throw = true;
            EXPECT_STREQ(e.what(), "vector::_M_range_check");
        }
        ASSERT_EQ(got_throw, want_throw) << round;
        ASSERT_TRUE(same_bits(got, want)) << round;
        failures += got_throw;
    }
    // Guards the test itself: without enough throwing rounds the comparison of failures would say
    // little.
    EXPECT_GT(failures, 2000);
}

TEST(TreeDistances, GatheringFailsOnShortAncOrDesAfterAppending) {
    Tree tree;
    tree.root = 6;
    tree.anc = {6, 7, 7, 8, 8, 6, 9, 9};
    tree.des = {7, 3, 8, 1, 2, 9, 4, 5};

    // Every scanned row tests anc: the scan in the innermost clade hits it.
    tree.endofclade = 9;
    Ints tips;
    // Node 8 is reached through node 7, and its scan runs on to row 8, one past the end of anc,
    // after tips 3, 1 and 2 have been appended. The tips stay in the list when the exception
    // leaves.
    expect_out_of_range([&] {
        gatherdescendants(6, tree.root, tree.endofclade, tips, tree.anc, tree.des);
    });
    EXPECT_EQ(tips, (Ints{3, 1, 2}));

    // des is tested only where anc matches: rows 6, 7 of node 9 are missing.
    tree.endofclade = 8;
    tree.des.resize(6);
    // Node 7 scans all eight rows but matches only rows 1 and 2, and node 8 below it rows 3 and 4,
    // so the shortened des is long enough.
    EXPECT_EQ(tree.gather(7), (Ints{3, 1, 2}));
    tips.clear();
    expect_out_of_range([&] {
        gatherdescendants(6, tree.root, tree.endofclade, tips, tree.anc, tree.des);
    });
    EXPECT_EQ(tips, (Ints{3, 1, 2}));
}

TEST(TreeDistances, VcvInternalFailures) {
    {  // sortededges one per row: node 6 is added, node 7 fails before gathering
        Tree tree;
        // Node 6 has its slot at index 5, but node 7 would need index 6. The result shows the
        // order of work: clade 6 has been added with 0.5, while no tip edge is on the diagonal
        // yet.
        tree.sortededges = {1.0, 2.0, 1.5, 0.25, 0.0, 0.5};
        expect_out_of_range([&] {
            vcv_internal(tree.maxnode, tree.root, tree.endofclade, tree.anc, tree.des,
                         tree.sortededges, tree.vcv);
        });
        EXPECT_TRUE(same_bits(tree.vcv, {0.5, 0.5, 0, 0, 0.5, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    {  // fewer than N entries: earlier tips' edges are in
        Tree tree;
        // With maxnode equal to root no clade is gathered and the first lookup is that of tip 1.
        // Tips 1 and 2 are written before tip 3 finds no slot.
        tree.maxnode = 5;
        tree.sortededges = {1.0, 2.0};
        expect_out_of_range([&] {
            vcv_internal(tree.maxnode, tree.root, tree.endofclade, tree.anc, tree.des,
                         tree.sortededges, tree.vcv);
        });
        EXPECT_TRUE(same_bits(tree.vcv, {1.0, 0, 0, 0, 0, 2.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    {  // endofclade beyond anc, a negative root: nothing written
        // With endofclade 7 the scan for node 6 runs past the six rows of anc. With root -1 the
        // first node is 0, whose index would be -1. Both stop before the first addition.
        for (const auto& [root, endofclade] : {std::pair{5, 7}, std::pair{-1, 6}}) {
            Tree tree;
            tree.sortededges = {1.0, 2.0, 1.5, 0.25, 0.0, 0.5, 0.75};
            expect_out_of_range([&] {
                vcv_internal(tree.maxnode, root, endofclade, tree.anc, tree.des,
                             tree.sortededges, tree.vcv);
            });
            EXPECT_TRUE(same_bits(tree.vcv, Doubles(16, 0.0)));
        }
    }
    {  // root 0: the tip list cannot be reserved
        Tree tree;
        // Root 0 makes N equal to -1. The first node is then 1, whose slot exists, so unlike root
        // -1 the lookup succeeds and the failure comes from reserving a negative size, which as an
        // unsigned number is beyond what a vector can hold.
        expect_throws<std::length_error>(
            [&] {
                vcv_internal(1, 0, tree.endofclade, tree.anc, tree.des, tree.sortededges,
                             tree.vcv);
            },
            "vector::reserve");
        expect_throws<std::length_error>(
            [&] { descend_vcv(6, 1.0, -7, tree.endofclade, tree.anc, tree.des, tree.vcv); },
            "vector::reserve");
        EXPECT_TRUE(same_bits(tree.vcv, Doubles(16, 0.0)));
    }
}

// Gathering as plain recursion, the shape the explicit stack replaces; depth
// is capped so that rows with a cycle end the comparison instead of the stack.
struct TooDeep {};
void gather_recursively(int node, int root, int endofclade, Ints& tips, const Ints& anc,
                        const Ints& des, int depth) {
    // The random tests use at most four node numbers above root, so a path without a cycle stays
    // far below 64 levels, and reaching the cap proves that a node repeats.
    if (depth > 64) throw TooDeep{};
    for (int r = 0; r < endofclade; ++r) {
        if (anc.at(r) != node) continue;
        // des is read only after anc has matched, as in the routine; reading it for each row would
        // throw on inputs that the routine accepts.
        const int d = des.at(r);
        if (d > root) {
            gather_recursively(d, root, endofclade, tips, anc, des, depth + 1);
        } else {
            tips.push_back(d);
        }
    }
}

TEST(TreeDistances, GatheringMatchesRecursionOnRandomRows) {
    std::mt19937 random(20240611);
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        const int root = 1 + static_cast<int>(random() % 3);
        auto values = [&](std::size_t n) {
            // Values run from -1 to 5 and root from 1 to 3, so the rows mix tips, the root, clades
            // and numbers that are neither, and cycles are common.
            Ints v(n);
            for (int& x : v) x = static_cast<int>(random() % 7) - 1;
            return v;
        };
        const Ints anc = values(4 + random() % 8);
        const Ints des = values(4 + random() % 8);
        // Between -1 and 10, against 4 to 11 rows in anc and des, so that scans end early, fit, or
        // run past either array.
        const int endofclade = static_cast<int>(random() % 12) - 1;
        const int node = root + 1 + static_cast<int>(random() % 2);

        Ints want;
        bool want_throw = false;
        try {
            if (endofclade > 0) gather_recursively(node, root, endofclade, want, anc, des, 0);
        } catch (const TooDeep&) {
            // With a cycle there is no finished list to compare, and gatherdescendants must not be
            // called on such rows at all.
            continue;
        } catch (const std::out_of_range&) {
            want_throw = true;
        }
        Ints got;
        bool got_throw = false;
        try {
            gatherdescendants(node, root, endofclade, got, anc, des);
        } catch (const std::out_of_range& e) {
            got_throw = true;
            EXPECT_STREQ(e.what(), "vector::_M_range_check");
        }
        ASSERT_EQ(got_throw, want_throw) << round;
        ASSERT_EQ(got, want) << round;
        ++compared;
    }
    // Keeps the skipped rounds with cycles from hollowing out the test.
    EXPECT_GT(compared, 15000);
}

// Rows of a caterpillar with n tips: node root + i has tip i + 1 and node
// root + i + 1 below it, the inner edge listed first; the deepest node holds
// tips n - 1 and n.
Tree caterpillar(int n) {
    Tree tree;
    // For n = 4 the root is 5, maxnode is 7, and the rows are 5-6, 5-1, 6-7, 6-2, 7-3, 7-4. Needs
    // n of at least 2. Only the rows and node numbers are set; edges, sortededges and vcv keep the
    // sizes of the worked example and must be resized before a run.
    tree.root = n + 1;
    tree.maxnode = 2 * n - 1;
    tree.anc.clear();
    tree.des.clear();
    for (int i = 0; i < n - 2; ++i) {
        tree.anc.insert(tree.anc.end(), {tree.root + i, tree.root + i});
        tree.des.insert(tree.des.end(), {tree.root + i + 1, i + 1});
    }
    tree.anc.insert(tree.anc.end(), {tree.maxnode, tree.maxnode});
    tree.des.insert(tree.des.end(), {n - 1, n});
    tree.endofclade = static_cast<int>(tree.anc.size());
    return tree;
}

TEST(TreeDistances, DeepCaterpillarGathersOnASmallStack) {
    const int n = 20000;
    Tree tree = caterpillar(n);
    Ints tips;
    ASSERT_TRUE(on_small_stack([&] { tips = tree.gather(tree.root); }));

    // Each node lists its inner edge first, so the walk goes down to the deepest node before it
    // appends a tip. The remaining tips follow on the way back up, from n - 2 to 1.
    Ints expected{n - 1, n};
    for (int t = n - 2; t >= 1; --t) expected.push_back(t);
    EXPECT_EQ(tips, expected);
}

TEST(TreeDistances, InstalledPollStopsTheRoutinesForTheCallOnly) {
    // Takes the tree by value and gives it arrays of matching size: one length more than there are
    // rows, one slot for each node and a zeroed N x N matrix.
    const auto lengths_of = [](Tree tree) {
        const auto n = static_cast<std::size_t>(tree.root - 1);
        tree.edges.resize(static_cast<std::size_t>(tree.endofclade) + 1);
        for (std::size_t r = 0; r < tree.edges.size(); ++r) tree.edges[r] = 0.125 * (r % 7) + 0.1;
        tree.sortededges.assign(static_cast<std::size_t>(tree.maxnode), 0.0);
        tree.vcv.assign(n * n, 0.0);
        return tree;
    };
    const Tree start = lengths_of(caterpillar(60));
    // Every run works on a copy of start, because a run fills vcv and would otherwise begin with
    // the previous results.
    const Doubles unpolled = Tree(start).run();
    CountingPoll counter;
    const InterruptPoll poll = counter.poll(1000);
    int polls = 0;
    {
        const LiteralRoutinesPoll installed(poll);
        EXPECT_TRUE(same_bits(Tree(start).run(), unpolled));
        polls = counter.calls;
    }
    // Gathering the 59 clades scans some 200 000 rows; their pairs add some 36 000 entries.
    EXPECT_GT(polls, 200);
    // Stops the run at each of its polls in turn, the last included. The count must equal stop_at,
    // so nothing polls again after the interruption.
    for (int stop_at = 1; stop_at <= polls; ++stop_at) {
        counter = {0, stop_at};
        const LiteralRoutinesPoll installed(poll);
        Tree tree(start);
        ASSERT_THROW(tree.run(), Interrupted) << stop_at;
        ASSERT_EQ(counter.calls, stop_at);
    }
    // A poll that was still installed would stop this run at its first call. The count of 0 shows
    // that leaving the scope removed it, also in the rounds above that ended with an exception.
    counter = {0, 1};
    EXPECT_TRUE(same_bits(Tree(start).run(), unpolled));
    EXPECT_EQ(counter.calls, 0);
}

// ---- tree_list_problem ----

struct Inputs {
    // The defaults are a valid tree of four tips, and each case changes only what it tests. Some
    // cases fill the fields by position, so their order matters.
    int root = 5;
    int maxnode = 7;
    int endofclade = 6;
    Ints anc{5, 6, 6, 5, 7, 7};
    Ints des{6, 1, 2, 7, 3, 4};
    std::size_t n_edges = 7;
    std::size_t n_cophen = 16;

    std::string problem() const {
        return tree_list_problem(root, maxnode, endofclade, anc, des, n_edges, n_cophen);
    }
};

TEST(TreeListProblem, RejectsExactlyWhatTheRoutinesCannotRunSafely) {
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"worked example", [](Inputs&) {}, ""},
        {"COPHEN longer than N x N", [](Inputs& in) { in.n_cophen = 20; }, ""},
        {"COPHEN short", [](Inputs& in) { in.n_cophen = 15; },
         "COPHEN has 15 values but the tree's 4 tips need 16"},
        {"COPHEN short, one tip", [](Inputs& in) { in = {2, 2, 0, {}, {}, 1, 0}; },
         "COPHEN has 0 values but the tree's 1 tip needs 1"},
        {"too many tips", [](Inputs& in) { in.root = 46342; },
         "too many tips: 46341 tips need 2147488281 matrix entries, more than 2147483647"},
        {"most tips that fit", [](Inputs& in) { in.root = 46341; in.n_cophen = 2147395600; }, ""},
        {"tip 0", [](Inputs& in) { in.des[5] = 0; },
         "descendant 0 of node 7 is not a tip number in 1..4"},
        {"tip is the root", [](Inputs& in) { in.des[1] = 5; },
         "descendant 5 of node 6 is not a tip number in 1..4"},
        {"negative tip", [](Inputs& in) { in.des[4] = -3; },
         "descendant -3 of node 7 is not a tip number in 1..4"},
        {"no tips at all", [](Inputs& in) { in = {1, 2, 1, {2}, {1}, 2, 0}; },
         "descendant 1 of node 2 is not a tip number: the tree has no tips"},
        {"cycle back to a clade", [](Inputs& in) { in.anc[3] = 7; in.des = {6, 1, 7, 6, 3, 4}; },
         "the edge rows contain a cycle through node 6"},
        {"node below itself", [](Inputs& in) { in.des[4] = 7; },
         "the edge rows contain a cycle through node 7"},
        {"cycle through a node above maxnode",
         [](Inputs& in) {
             // Rows 7-8 and 8-7 close a cycle. Node 8 is above maxnode and is not started from,
             // but the gathering of node 7 walks into it.
             in.anc.insert(in.anc.end(), {7, 8});
             in.des.insert(in.des.end(), {8, 7});
             in.endofclade = 8;
             in.n_edges = 9;
         },
         "the edge rows contain a cycle through node 7"},
        {"cycle reached before a bad tip's clade completes",
         [](Inputs& in) { in.des = {6, 0, 6, 7, 3, 4}; },
         "the edge rows contain a cycle through node 6"},
        // What the routines throw on before reaching the fault is left to them.
        {"bad tip under a node without a slot",
         [](Inputs& in) { in.n_edges = 6; in.des[5] = 0; }, ""},
        {"cycle under a node without a slot",
         [](Inputs& in) { in.n_edges = 6; in.des[4] = 7; }, ""},
        {"bad tip in a row not scanned", [](Inputs& in) { in.endofclade = 5; in.des[5] = 0; }, ""},
        {"bad tip in a clade that then fails on a row beyond DES",
         [](Inputs& in) { in.des = {6, 1, 2, 7, 0}; }, ""},
        {"bad tip in a clade whose scan runs past ANC",
         [](Inputs& in) { in.endofclade = 7; in.des[1] = 0; }, ""},
        {"cycle met after a clade's scan ran past ANC",
         [](Inputs& in) { in.endofclade = 7; in.anc = {5, 6, 7, 7, 6, 6}; in.des = {6, 7, 3, 4, 6, 1}; },
         ""},
        {"the same cycle when the scan stays inside ANC",
         [](Inputs& in) { in.anc = {5, 6, 7, 7, 6, 6}; in.des = {6, 7, 3, 4, 6, 1}; },
         "the edge rows contain a cycle through node 6"},
        {"cycle met before any scan runs past ANC",
         [](Inputs& in) { in.endofclade = 7; in.des = {6, 7, 2, 7, 7, 4}; },
         "the edge rows contain a cycle through node 7"},
        {"cycle, but sortedges fails first",
         [](Inputs& in) {
             // Node 7 lies below itself, but row 7, counted from 0, has no edge among the seven
             // and names slot 3, so sortedges throws before any gathering.
             in.des[4] = 7;
             in.anc.insert(in.anc.end(), {7, 7});
             in.des.insert(in.des.end(), {3, 3});
         },
         ""},
        {"row beyond EDGES naming no slot",
         [](Inputs& in) {
             // The same cycle, but row 7 now names node 8. There are only seven slots, so
             // sortedges passes over the row and the cycle is reached.
             in.des[4] = 7;
             in.anc.insert(in.anc.end(), {7, 7});
             in.des.insert(in.des.end(), {3, 8});
         },
         "the edge rows contain a cycle through node 7"},
        {"root 0", [](Inputs& in) { in.root = 0; in.des[4] = 7; }, ""},
        {"negative root", [](Inputs& in) { in.root = -3; in.des[5] = 0; }, ""},
        {"maxnode not above root", [](Inputs& in) { in.maxnode = 5; in.des[4] = 7; }, ""},
        {"endofclade 0", [](Inputs& in) { in.endofclade = 0; in.des[4] = 7; }, ""},
        {"a clade met twice, tip listed twice",
         [](Inputs& in) {
             // Node 7 hangs below both the root and node 6, and tip 1 is listed twice under node
             // 6. Repeats make gathering longer but it still ends, so this is no cycle.
             in.anc.insert(in.anc.end(), {6, 6});
             in.des.insert(in.des.end(), {7, 1});
             in.endofclade = 8;
             in.n_edges = 9;
         },
         ""},
    };
    for (const Case& c : cases) {
        Inputs in;
        c.change(in);
        EXPECT_EQ(in.problem(), c.expected) << c.name;
        // The limit of 100 skips the accepted case with 2147395600 entries, whose matrices are too
        // large to allocate here.
        if (!c.expected.empty() || in.n_cophen > 100) continue;
        // Accepted: the routines must end, and stay inside the arrays (the
        // sanitizers watch), whether or not they throw.
        const Doubles edges(in.n_edges, 1.0);
        Doubles sorted(in.n_edges, 0.0);
        Doubles vcv(in.n_cophen, 0.0);
        Doubles cophenetic = vcv;
        try {
            sortedges(edges, sorted, in.des);
            vcv_internal(in.maxnode, in.root, in.endofclade, in.anc, in.des, sorted, vcv);
            vcv_to_cophenetic(in.root, vcv, cophenetic);
        } catch (const std::exception&) {
        }
    }
}

// Runs the routines' steps in their order on a tree with `in`'s sizes,
// gathering by capped recursion and testing every matrix position, up to the
// first exception. True when that run would loop or touch a position outside
// the N x N matrix or the buffers.
bool unsafe_to_run(const Inputs& in) {
    const Doubles edges(in.n_edges, 1.0);
    Doubles sorted(in.n_edges, 0.0);
    try {
        sortedges(edges, sorted, in.des);
    } catch (const std::out_of_range&) {
        return false;
    }
    const std::int64_t n = std::int64_t{in.root} - 1;
    // A position must lie inside both the matrix and the buffer, since COPHEN may be longer or
    // shorter than N x N. The arithmetic is in 64 bits so that the check itself cannot overflow.
    auto outside = [&](std::int64_t pos) {
        return pos < 0 || pos >= n * n || pos >= static_cast<std::int64_t>(in.n_cophen);
    };
    for (std::int64_t k = std::int64_t{in.root} + 1; k <= in.maxnode; ++k) {
        // A missing slot or a negative N makes the routines throw at this point, before they
        // gather, so the run ends without touching the matrix.
        if (k - 1 < 0 || k - 1 >= static_cast<std::int64_t>(in.n_edges) || n < 0) return false;
        Ints tips;
        try {
            if (in.endofclade > 0) {
                gather_recursively(static_cast<int>(k), in.root, in.endofclade, tips, in.anc,
                                   in.des, 0);
            }
        } catch (const TooDeep&) {
            return true;
        } catch (const std::out_of_range&) {
            return false;
        }
        for (const int a : tips) {
            for (const int b : tips) {
                // Each tip is also paired with itself, which exposes a bad number that could hide
                // in a mixed pair. With N = 4, the pair (2, 0) gives 4 - 1 = 3, a valid position,
                // but (0, 0) gives -5.
                if (outside((a - 1) * n + (b - 1))) return true;
            }
        }
    }
    for (std::int64_t t = 1; t <= n; ++t) {
        if (t - 1 >= static_cast<std::int64_t>(in.n_edges)) return false;
        // A step of root, which is N + 1, goes down the diagonal: with N = 4 the positions are 0,
        // 5, 10 and 15.
        if (outside((t - 1) * in.root)) return true;
    }
    return n >= 1 && static_cast<std::int64_t>(in.n_cophen) < n * n;
}

TEST(TreeListProblem, AgreesWithACheckedRunOnRandomInputs) {
    std::mt19937 random(77031);
    int rejected = 0;
    for (int round = 0; round < 20000; ++round) {
        auto pick = [&](int lo, int hi) { return lo + static_cast<int>(random() % (hi - lo + 1)); };
        Inputs in;
        in.root = pick(0, 4);
        in.maxnode = pick(in.root - 1, in.root + 4);
        in.endofclade = pick(-1, 10);
        in.anc = Ints(static_cast<std::size_t>(pick(3, 10)));
        in.des = Ints(static_cast<std::size_t>(pick(3, 10)));
        for (int& x : in.anc) x = pick(in.root, in.root + 4);
        for (int& x : in.des) x = pick(-1, in.root + 4);
        in.n_edges = static_cast<std::size_t>(pick(0, 10));
        const int n = std::max(in.root - 1, 0);
        // One entry short, exact, or one too many, so that the size check is tested right at its
        // limit.
        in.n_cophen = static_cast<std::size_t>(std::max(n * n + pick(-1, 1), 0));

        const std::string problem = in.problem();
        const bool unsafe = unsafe_to_run(in);
        // A short COPHEN is refused even where the run would fail before using it.
        const bool conservative = problem.rfind("COPHEN", 0) == 0;
        ASSERT_EQ(!problem.empty(), unsafe || conservative)
            << round << ": " << problem << " / unsafe " << unsafe;
        // Counts only refusals for reasons other than COPHEN, so that cycles and bad tips are
        // known to occur often enough.
        rejected += !problem.empty() && !conservative;
    }
    EXPECT_GT(rejected, 1000);
}

// Processor time of the calling thread, which other work on the machine
// does not stretch as it stretches the time on the clock.
std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(TreeListProblem, BigTreesAreCheckedInNearLinearTime) {
    // A caterpillar with as many tips as 32-bit positions allow; checking
    // each clade by rescanning its rows would take minutes of work here, the
    // checks below take a fraction of a second.
    const int n = 46340;
    const Tree tree = caterpillar(n);
    // tree_list_problem receives sizes and not matrices, so a COPHEN of more than two thousand
    // million entries costs no memory here.
    Inputs in{tree.root, tree.maxnode, tree.endofclade, tree.anc, tree.des,
              tree.anc.size() + 1, static_cast<std::size_t>(n) * n};
    const auto start = thread_cpu_time();
    EXPECT_EQ(in.problem(), "");
    in.des.back() = tree.root + 1;  // the deepest node points back up
    EXPECT_EQ(in.problem(), "the edge rows contain a cycle through node " +
                                std::to_string(tree.root + 1));
    in.des.back() = 0;
    EXPECT_EQ(in.problem(), "descendant 0 of node " + std::to_string(tree.maxnode) +
                                " is not a tip number in 1.." + std::to_string(n));

    // A ladder whose every node lists the next twice: gathering would append
    // 2^64 tips. Each clade is checked once, and the ladder is refused.
    Inputs ladder{2, 66, 127, {}, {}, 127, 1};
    // Nodes 3 to 65 give 126 rows and node 66 one more, which makes the 127 of endofclade. Each
    // level doubles the number of paths, so node 3 alone would append tip 1 2^63 times.
    for (int node = 3; node <= 65; ++node) {
        ladder.anc.insert(ladder.anc.end(), {node, node});
        ladder.des.insert(ladder.des.end(), {node + 1, node + 1});
    }
    ladder.anc.push_back(66);
    ladder.des.push_back(1);
    EXPECT_EQ(ladder.problem(),
              "the edge rows reach some clades by more than one path: gathering them would take "
              "more than 4160 steps");
    ladder.anc.resize(19);  // nine doublings (some 4000 steps) are still run
    ladder.des.resize(19);
    ladder.endofclade = 19;
    ladder.anc.push_back(12);
    ladder.des.push_back(1);
    EXPECT_EQ(ladder.problem(), "");
    EXPECT_LT(thread_cpu_time() - start, std::chrono::seconds(20));
}

}  // namespace
