// plain_tree_cophenetic against the routines it stands in for: the same bits
// on every plain tree list, and a refusal, with nothing written, on every
// other.

#include "legacy_tree_routines.h"
#include "fixtures.h"
#include "tree_list_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tree_list_fixture;

// Each change edits a fresh default TreeList, the worked example with tips 1 to 4, root 5 and six
// rows. The fast routine has to refuse the edited list, and the literal routines then have to give
// the stated matrix or error, so the table also records what a caller gets after the refusal.
TEST(PlainTreeCophenetic, TableOfListsThatTakeTheLiteralWay) {
    struct Case {
        const char* name;
        std::function<void(TreeList&)> change;
        std::string error;  // what the literal routines throw, or "" and then...
        Doubles result;     // ...what they compute
    };
    // The added row repeats tip 1 with a length of 1.0. Its distances to tips 3 and 4, outside the
    // clade, grow by that much, from 3.75 to 4.75 and from 2.5 to 3.5. The matrix is 4 by 4 and
    // symmetric, so indexes 2 and 8 are one pair, and 3 and 12 the other. The distance to tip 2
    // stays as it was.
    Doubles duplicate_tip = worked_example::cophenetic;  // tip 1 twice in clade 6
    for (const int k : {2, 8}) duplicate_tip[k] = 4.75;
    for (const int k : {3, 12}) duplicate_tip[k] = 3.5;
    // In the first case the buffer holds 0.25 for tips 1 and 2 before anything is added. Twice the
    // shared part is subtracted from a distance, so 3 becomes 3 - 2 * 0.25 = 2.5 and the other
    // pairs keep their values.
    const std::vector<Case> cases{
        {"a pair's buffer entry not zero", [](TreeList& t) { t.cophen[1] = 0.25; }, "",
         {0, 2.5, 3.75, 2.5, 2.5, 0, 4.75, 3.5, 3.75, 4.75, 0, 1.75, 2.5, 3.5, 1.75, 0}},
        {"-0.0 in the buffer shows in the result",
         [](TreeList& t) {
             // The sum of two zeros is -0.0 only if both are negative. With -0.0 on the diagonal
             // and -0.0 as both lengths, the distance is (-0.0 + -0.0) - 0.0 = -0.0; a buffer of
             // plain zeros would give +0.0. Starting from zero without reading the buffer would
             // therefore lose the sign.
             t = {3, 3, 2, {3, 3}, {1, 2}, {-0.0, -0.0, 0.0}, {-0.0, 0.0, 0.0, -0.0}};
         },
         "", {0, -0.0, -0.0, 0}},
        {"a tip below two rows",
         [](TreeList& t) {
             t.anc.push_back(6);
             t.des.push_back(1);
             t.edges = {0.5, 1.0, 2.0, 0.75, 1.5, 0.25, 1.0, 0.0};
             t.endofclade = 7;
         },
         "", duplicate_tip},
        {"a row from no node to none",
         [](TreeList& t) {
             t.anc.push_back(0);
             t.des.push_back(0);
             t.endofclade = 7;
         },
         "", worked_example::cophenetic},
        {"rows among nodes above maxnode",
         [](TreeList& t) {
             // Nodes 8 and 9 point at each other and no tip hangs from them, so their lengths 4
             // and 8 enter no distance.
             t.anc.insert(t.anc.end(), {8, 9});
             t.des.insert(t.des.end(), {9, 8});
             t.edges.insert(t.edges.end(), {4.0, 8.0});
             t.endofclade = 8;
         },
         "", worked_example::cophenetic},
        {"a node without a row",
         [](TreeList& t) {
             // EDGES grows along with MAXNODE so that node 8 has a slot; without it this would be
             // the range error tested further down. In the next case, ENDOFCLADE at 5, the
             // distances move as if tip 4 lost a shared length of 0.75: to tip 1 it is 2.5 - 0.75
             // = 1.75, but to tip 3 it is 1.75 - 0.75 + 2 * 0.75 = 2.5.
             t.maxnode = 8;
             t.edges.push_back(0.0);
         },
         "", worked_example::cophenetic},
        {"an edge row left out of the scan", [](TreeList& t) { t.endofclade = 5; }, "",
         {0, 3, 3.75, 1.75, 3, 0, 4.75, 2.75, 3.75, 4.75, 0, 2.5, 1.75, 2.75, 2.5, 0}},
        {"EDGES one per row", [](TreeList& t) { t.edges.pop_back(); },
         "vector::_M_range_check", {}},
        {"ENDOFCLADE beyond ANC", [](TreeList& t) { t.endofclade = 7; },
         "vector::_M_range_check", {}},
        {"no tips", [](TreeList& t) { t.root = 0; }, "vector::reserve", {}},
    };
    for (const Case& c : cases) {
        TreeList list;
        c.change(list);
        Doubles fast;
        EXPECT_EQ(list.fast(fast), PlainTreeRun::not_plain) << c.name;
        // NaN never equals itself, so an untouched buffer can only be recognised by comparing
        // bits.
        EXPECT_TRUE(same_bits(fast, Doubles(list.cophen.size(), nan_sentinel))) << c.name;
        Doubles literal;
        EXPECT_EQ(list.literal(literal), c.error) << c.name;
        // Where an error is expected, the result column is empty and there is no matrix to
        // compare.
        if (c.error.empty()) {
            EXPECT_TRUE(same_bits(literal, c.result)) << c.name << "\n" << show(literal);
        }
    }
}

// These lists look irregular but are still plain: the rows up to ENDOFCLADE name every node except
// the root exactly once as a descendant, and all of them hang from the root. Expected values come
// from the literal routines, so a new case needs only a list.
TEST(PlainTreeCophenetic, TableOfListsThatTakeTheFastWay) {
    const std::vector<std::pair<const char*, std::function<void(TreeList&)>>> cases{
        {"worked example", [](TreeList&) {}},
        {"values past the matrix",
         [](TreeList& t) { t.cophen.insert(t.cophen.end(), {-0.0, 42.0, nan_sentinel}); }},
        {"a row past ENDOFCLADE renames a length",
         [](TreeList& t) {
             // ENDOFCLADE stays at 6, so this second row for tip 1 is not scanned and does not
             // count as a duplicate. The similar case in the table above raises ENDOFCLADE to 7
             // and is refused.
             t.anc.push_back(5);
             t.des.push_back(1);
             t.edges = {0.5, 1.0, 2.0, 0.75, 1.5, 0.25, 9.0, 0.0};
         }},
        {"junk past ENDOFCLADE, ANC and DES of different lengths",
         [](TreeList& t) {
             t.anc.insert(t.anc.end(), {-1, 99, 0});
             t.des.insert(t.des.end(), {0, -7});
             t.edges.insert(t.edges.end(), {3.0, 3.0, 3.0});
         }},
        {"star tree, no node but the root",
         [](TreeList& t) { t = {4, 4, 3, {4, 4, 4}, {2, 3, 1}, {1.0, -0.0, 0.5, 0.0}, Doubles(9, 0.0)}; }},
        {"one tip", [](TreeList& t) { t = {2, 2, 1, {2}, {1}, {3.0, 0.0}, {0.0}}; }},
        {"numbers falling from the root, a node with one child, one with none",
         [](TreeList& t) {
             // The tree runs 4 -> 8 -> 7 -> 6 -> tips 2 and 3, so below the root each parent has a
             // higher number than its child. A pass that took ascending node numbers for top-down
             // order would go wrong here. Node 7 has one child and node 5 none.
             t = {4, 8, 7, {4, 8, 8, 7, 6, 6, 4}, {8, 7, 1, 6, 2, 3, 5},
                  {0.125, 0.5, 1.0, 0.25, 2.0, 4.0, 8.0, 0.0}, Doubles(9, 0.0)};
         }},
    };
    for (const auto& [name, change] : cases) {
        TreeList list;
        change(list);
        Doubles fast;
        EXPECT_EQ(list.fast(fast), PlainTreeRun::computed) << name;
        Doubles literal;
        EXPECT_EQ(list.literal(literal), "") << name;
        EXPECT_TRUE(same_bits(fast, literal)) << name << "\n" << show(fast) << "\n" << show(literal);
    }
    // The buffer may also be the result.
    TreeList list;
    // The extra 42.0 lies past the 16 matrix entries and has to survive, even when the result
    // overwrites the buffer it is computed from.
    list.cophen.push_back(42.0);
    Doubles in_place = list.cophen;
    EXPECT_EQ(plain_tree_cophenetic(list.root, list.maxnode, list.endofclade, list.anc, list.des,
                                    list.sorted(), in_place.data(), in_place.size(),
                                    in_place.data(), {}),
              PlainTreeRun::computed);
    Doubles want = worked_example::cophenetic;
    want.push_back(42.0);
    EXPECT_TRUE(same_bits(in_place, want));
}

// The fixed seed makes a failing round repeatable, and the assertions stop at the first one and
// print its number.
TEST(PlainTreeCophenetic, SameBitsAsTheLiteralRoutinesOnRandomTrees) {
    std::mt19937 random(5150);
    for (int round = 0; round < 600; ++round) {
        const TreeList list = random_plain_tree(random, random_size(random), nullptr);
        Doubles literal;
        ASSERT_EQ(list.literal(literal), "") << round;
        Doubles fast;
        ASSERT_EQ(list.fast(fast), PlainTreeRun::computed) << round;
        ASSERT_TRUE(same_bits(fast, literal)) << round;
    }
}

// Doubles near 1e16 are 2 apart, so 1 + 1e16 rounds back to 1e16 and the 1 is lost. Just above 1
// the gap is about 2.2e-16, so 1 + 1e-17 stays 1. The literal result is checked against zeros
// first, which pins the summation order itself and not just agreement between the two routines.
TEST(PlainTreeCophenetic, SumsNodesInNumberOrderNotPathOrder) {
    // Root 3 -> 6 -> 5 -> 4 -> tips 1 and 2, lengths 1, 1e16 and -1e16 on the
    // way down. Added in node number the shared part is (-1e16 + 1e16) + 1 = 1,
    // which swallows the tips' 1e-17 edges, so the distance is 0; in path
    // order it would be (1 + 1e16) - 1e16 = 0 and the distance 2e-17.
    const TreeList list{3, 6, 5, {3, 6, 5, 4, 4}, {6, 5, 4, 1, 2},
                        {1.0, 1e16, -1e16, 1e-17, 1e-17, 0.0}, Doubles(4, 0.0)};
    Doubles literal;
    ASSERT_EQ(list.literal(literal), "");
    EXPECT_TRUE(same_bits(literal, {0.0, 0.0, 0.0, 0.0})) << show(literal);
    Doubles fast;
    ASSERT_EQ(list.fast(fast), PlainTreeRun::computed);
    EXPECT_TRUE(same_bits(fast, literal)) << show(fast);
}

// Each entry breaks one rule of a plain list and returns whether it really did so. A change that
// had no effect must return false, because the list would still be plain and the fast routine
// would rightly compute it.
TEST(PlainTreeCophenetic, EveryBreakOfPlainnessTakesTheLiteralWay) {
    using Change = std::function<bool(TreeList&, const std::vector<Ints>&, std::mt19937&)>;
    auto row = [](const TreeList& t, std::mt19937& random) {
        return static_cast<std::size_t>(random() % static_cast<unsigned>(t.endofclade));
    };
    const std::vector<std::pair<const char*, Change>> breaks{
        {"a descendant on two rows",
         [&](TreeList& t, const auto&, auto& random) {
             // If both draws pick the same row, nothing has changed.
             const std::size_t a = row(t, random), b = row(t, random);
             t.des[b] = t.des[a];
             return a != b;
         }},
        {"a tip as ancestor",
         [&](TreeList& t, const auto&, auto& random) {
             // Tips are numbered 1 to root - 1, so this picks one of them.
             t.anc[row(t, random)] = 1 + static_cast<int>(random() % static_cast<unsigned>(t.root - 1));
             return true;
         }},
        {"an ancestor above MAXNODE",
         [&](TreeList& t, const auto&, auto& random) {
             t.anc[row(t, random)] = t.maxnode + 1;
             return true;
         }},
        {"the root as descendant",
         [&](TreeList& t, const auto&, auto& random) {
             t.des[row(t, random)] = t.root;
             return true;
         }},
        {"a descendant outside 1..MAXNODE",
         [&](TreeList& t, const auto&, auto& random) {
             const int outside[] = {0, -1, t.maxnode + 1};
             t.des[row(t, random)] = outside[random() % 3];
             return true;
         }},
        {"a node below its own clade",
         [&](TreeList& t, const std::vector<Ints>& internal, auto& random) {
             // Hanging a node from a member of its own clade closes a ring cut off from the root.
             // Each node still has exactly one row and every number is in range, so counting rows
             // cannot reveal it; only following the links to the root can. Rows that lead to a tip
             // are passed over, as a tip has no clade to pick from.
             const std::size_t r = row(t, random);
             const int node = t.des[r];
             if (node <= t.root) return false;
             const Ints& below = internal[static_cast<std::size_t>(node)];
             t.anc[r] = below[random() % below.size()];
             return true;
         }},
        {"ENDOFCLADE one short",
         [](TreeList& t, const auto&, auto&) {
             // A plain list has ENDOFCLADE equal to MAXNODE - 1, one row for each node but the
             // root. This change and the next two break that equality from either side.
             --t.endofclade;
             return true;
         }},
        {"ENDOFCLADE one more",
         [](TreeList& t, const auto&, auto&) {
             ++t.endofclade;
             t.anc.push_back(0);
             t.des.push_back(0);
             t.edges.push_back(0.0);
             return true;
         }},
        {"MAXNODE one more",
         [](TreeList& t, const auto&, auto&) {
             ++t.maxnode;
             t.edges.push_back(1.0);
             return true;
         }},
        {"EDGES without a slot for MAXNODE",
         [](TreeList& t, const auto&, auto&) {
             // Cutting ANC and DES to the scanned rows and EDGES to MAXNODE - 1 leaves one length
             // per row and none to spare.
             t.anc.resize(static_cast<std::size_t>(t.endofclade));
             t.des.resize(static_cast<std::size_t>(t.endofclade));
             t.edges.resize(static_cast<std::size_t>(t.maxnode) - 1);
             return true;
         }},
        {"-0.0 in the matrix part of COPHEN",
         [](TreeList& t, const auto&, auto& random) {
             const auto n = static_cast<std::size_t>(t.root - 1);
             // -0.0 == 0.0 is true, so a plain comparison with zero would let this entry through.
             t.cophen[random() % (n * n)] = -0.0;
             return true;
         }},
        {"a tiny value in the matrix part of COPHEN",
         [](TreeList& t, const auto&, auto& random) {
             const auto n = static_cast<std::size_t>(t.root - 1);
             // The smallest positive double is still not zero, so a check with a tolerance would
             // miss it.
             t.cophen[random() % (n * n)] = std::numeric_limits<double>::denorm_min();
             return true;
         }},
    };
    std::mt19937 random(6021);
    std::vector<int> applied(breaks.size(), 0);
    for (int round = 0; round < 300; ++round) {
        std::vector<Ints> internal;
        const TreeList plain = random_plain_tree(random, 2 + static_cast<int>(random() % 30), &internal);
        for (std::size_t k = 0; k < breaks.size(); ++k) {
            // Every break starts from its own copy, so a refusal can be put down to that one
            // change.
            TreeList list = plain;
            if (!breaks[k].second(list, internal, random)) continue;
            ++applied[k];
            Doubles fast;
            ASSERT_EQ(list.fast(fast), PlainTreeRun::not_plain) << breaks[k].first << ", " << round;
            ASSERT_TRUE(same_bits(fast, Doubles(list.cophen.size(), nan_sentinel)));
        }
    }
    // Some changes are skipped in some rounds; this makes sure each was really tried more than 50
    // times out of 300.
    for (std::size_t k = 0; k < breaks.size(); ++k) EXPECT_GT(applied[k], 50) << breaks[k].first;
}

TEST(PlainTreeCophenetic, StopsAtThePollThatAsksFor) {
    std::mt19937 random(8);
    const TreeList list = random_plain_tree(random, 120, nullptr);
    CountingPoll counter;
    const InterruptPoll poll = counter.poll(1000);
    Doubles fast;
    ASSERT_EQ(list.fast(fast, poll), PlainTreeRun::computed);
    const int polls = counter.calls;
    // Once at the start, then as the buffer is read and the result written,
    // a row of 120 at a time.
    EXPECT_GE(polls, 1 + 2 * 120 * 120 / (1000 + 120));
    EXPECT_LE(polls, 1 + 2 * 120 * 120 / 1000 + 1);

    // The counter is reset in place because poll goes on reporting to it. The first number is the
    // calls so far, the second the call that asks to stop. Stopping at the first poll comes before
    // any write, hence the untouched buffer.
    counter = {0, 1};
    EXPECT_EQ(list.fast(fast, poll), PlainTreeRun::interrupted);
    EXPECT_TRUE(same_bits(fast, Doubles(list.cophen.size(), nan_sentinel)));
    // Later stops may fall in the middle of writing, so the buffer's contents are not checked. The
    // call count shows that no further poll follows the one that asked to stop.
    for (int stop_at = 2; stop_at <= polls; ++stop_at) {
        counter = {0, stop_at};
        ASSERT_EQ(list.fast(fast, poll), PlainTreeRun::interrupted) << stop_at;
        ASSERT_EQ(counter.calls, stop_at);
    }
    // One more than the number of polls is never reached, so the run finishes.
    counter = {0, polls + 1};
    ASSERT_EQ(list.fast(fast, poll), PlainTreeRun::computed);
    Doubles literal;
    ASSERT_EQ(list.literal(literal), "");
    EXPECT_TRUE(same_bits(fast, literal));
}

}  // namespace
