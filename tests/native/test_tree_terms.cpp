// The partition on a tree in place of its distance matrix: every output
// against the matrix route on the tips' path lengths computed by brute
// force, on random binary trees and trees with polytomies, with a dominant
// species and a long stem, species sharing a tip and a table whose species
// are a few of the tips; the same bits on any number of threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "diversity.h"

namespace {

using phylopart::DiversityInput;
using phylopart::DiversityOutput;
using phylopart::DiversityStatus;
using phylopart::Weights;

// Nodes are numbered from 0, tips first, then inner nodes up to n_nodes - 1, unlike the legacy
// rows, which start at 1. Edge e is the same index in parent, child and length.
struct Tree {
    std::size_t n_tips = 0, n_nodes = 0;
    std::vector<int> parent, child;  // postorder
    std::vector<double> length;
};

// Random joins of the current roots, two or (polytomies) three at a time;
// each new node's edges come after those below it, so the edges are in
// postorder.
Tree random_tree(std::mt19937& rng, std::size_t n_tips, bool polytomies) {
    Tree t;
    t.n_tips = n_tips;
    std::vector<int> roots;
    for (std::size_t i = 0; i < n_tips; ++i) roots.push_back(static_cast<int>(i));
    int next = static_cast<int>(n_tips);
    std::uniform_real_distribution<double> length(0.0, 2.0);
    while (roots.size() > 1) {
        std::size_t k = 2;
        // Three are joined only while more than two roots are left, so the draws below cannot run
        // out.
        if (polytomies && roots.size() > 2 && rng() % 3 == 0) k = 3;
        const int node = next++;
        for (std::size_t m = 0; m < k; ++m) {
            const std::size_t at = rng() % roots.size();
            t.parent.push_back(node);
            t.child.push_back(roots[at]);
            // Some edges of length 0: tips at distance 0.
            t.length.push_back(rng() % 7 == 0 ? 0.0 : length(rng));
            // A drawn root is removed at once, so a node gets one parent only. The new node joins
            // the list after its children are drawn and cannot become its own child.
            roots.erase(roots.begin() + static_cast<long>(at));
        }
        roots.push_back(node);
    }
    // The last node made is the root of the whole tree, and its edges stand last in the list.
    t.n_nodes = static_cast<std::size_t>(next);
    return t;
}

// Path lengths between the tips, one walk from each tip over the edges.
std::vector<double> brute_distances(const Tree& t) {
    const std::size_t n = t.n_tips;
    std::vector<std::vector<std::pair<int, double>>> next(t.n_nodes);
    for (std::size_t e = 0; e < t.parent.size(); ++e) {
        next[t.parent[e]].push_back({t.child[e], t.length[e]});
        next[t.child[e]].push_back({t.parent[e], t.length[e]});
    }
    std::vector<double> d(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // A negative value marks a node not yet reached. This works because lengths are not
        // negative, and a node at distance 0 still counts as reached. Sums are kept in long double
        // so that rounding in the reference stays small beside a long stem.
        std::vector<long double> from(t.n_nodes, -1.0L);
        std::vector<int> stack = {static_cast<int>(i)};
        from[i] = 0.0L;
        while (!stack.empty()) {
            const int v = stack.back();
            stack.pop_back();
            for (const auto& [w, l] : next[v]) {
                if (from[w] >= 0.0L) continue;
                from[w] = from[v] + l;
                stack.push_back(w);
            }
        }
        for (std::size_t j = 0; j < n; ++j) d[i + j * n] = i == j ? 0.0 : static_cast<double>(from[j]);
    }
    return d;
}

// Owns the arrays that DiversityOutput only points to. between, pairwise and means stay empty in a
// run with ist_pst_only.
struct Results {
    std::vector<double> within[6], between[4], pairwise[4], means[4];
    double global[4];
    std::int64_t n_pairs[4];
};

Results run(const DiversityInput& base, std::size_t n_plots, const Tree* tree, const double* dist,
            int threads, bool ist_pst_only = false) {
    // Works on a copy, so one base input serves both routes. Either tree or dist is given, and the
    // arrays behind the pointers must outlive the call.
    DiversityInput in = base;
    in.threads = threads;
    in.thread_work = 0;
    in.ist_pst_only = ist_pst_only;
    if (tree) {
        in.edge_parent = tree->parent.data();
        in.edge_child = tree->child.data();
        in.edge_length = tree->length.data();
        in.n_edges = tree->parent.size();
        in.n_nodes = tree->n_nodes;
    } else {
        in.dist = dist;
    }
    Results r;
    DiversityOutput out;
    const std::size_t n_pairs = n_plots * (n_plots - 1) / 2;
    // The order here fixes what each index of within means, so both routes must be run through
    // this function to be compared.
    double** within[6] = {&out.richness, &out.total, &out.D, &out.M, &out.B, &out.P};
    for (int k = 0; k < 6; ++k) {
        // Entries start at -1, so a value that only one of two compared runs writes shows up as a
        // difference.
        r.within[k].assign(n_plots, -1.0);
        *within[k] = r.within[k].data();
    }
    for (int k = 0; k < 4 && !ist_pst_only; ++k) {
        r.between[k].assign(n_pairs, -1.0);
        r.pairwise[k].assign(n_pairs, -1.0);
        r.means[k].assign(n_plots, -1.0);
        out.between[k] = r.between[k].data();
        out.pairwise[k] = r.pairwise[k].data();
        out.plot_means[k] = r.means[k].data();
    }
    EXPECT_EQ(phylopart::diversity_partition(in, out), DiversityStatus::ok);
    std::copy(out.global, out.global + 4, r.global);
    std::copy(out.n_pairs, out.n_pairs + 4, r.n_pairs);
    return r;
}

void expect_close(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(b[i])) {
            EXPECT_TRUE(std::isnan(a[i])) << what << " " << i;
        } else {
            // The tolerance is absolute up to 1 and relative above it: for an expected 500 it is
            // 5e-10. A NaN where a number is expected fails too, because a comparison with NaN is
            // false.
            EXPECT_NEAR(a[i], b[i], 1e-12 * std::max(1.0, std::fabs(b[i]))) << what << " " << i;
        }
    }
}

void expect_same_bits(const Results& a, const Results& b) {
    auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
        // Comparing bytes treats equal NaN patterns as equal, which == would not, and tells 0.0
        // from -0.0.
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
    };
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(same(a.within[k], b.within[k]));
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(same(a.between[k], b.between[k]) && same(a.pairwise[k], b.pairwise[k]) &&
                    same(a.means[k], b.means[k]));
    }
    EXPECT_EQ(std::memcmp(a.global, b.global, sizeof a.global), 0);
}

// n_species must be at least 2 and at most n_tips, because each species is first given a tip of
// its own.
struct TreeCase {
    const char* name;
    std::size_t n_tips, n_species, n_plots;
    bool polytomies, dominant, long_stem, shared_tip;
};

class TreeRoute : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeRoute, AgreesWithTheMatrixOfPathLengths) {
    const TreeCase tc = GetParam();
    // The seed depends only on the sizes, so each case gets the same tree and table on every run.
    std::mt19937 rng(static_cast<unsigned>(tc.n_tips * 31 + tc.n_species));
    Tree tree = random_tree(rng, tc.n_tips, tc.polytomies);
    if (tc.long_stem) {
        // The root's first child edge becomes a stem of 1e6 over a clade of
        // short branches: the tips' paths differ by parts in 1e9.
        for (double& l : tree.length) l *= 1e-3;
        // The last edge in the list is one of the root's, since the root is joined last. The
        // others are at most 2e-3 after the scaling above.
        tree.length[tree.length.size() - 1] = 1e6;
    }
    const std::vector<double> dist = brute_distances(tree);
    // The table's species take distinct random tips (two share one).
    std::vector<int> tips(tc.n_tips);
    for (std::size_t i = 0; i < tc.n_tips; ++i) tips[i] = static_cast<int>(i);
    std::shuffle(tips.begin(), tips.end(), rng);
    std::vector<int> index(tips.begin(), tips.begin() + static_cast<long>(tc.n_species));
    // Species 0 and 1 then sit on one tip, at distance 0 from each other, while the table still
    // counts them separately.
    if (tc.shared_tip) index[1] = index[0];
    std::vector<double> comm(tc.n_plots * tc.n_species, 0.0);
    std::uniform_int_distribution<int> count(1, 9);
    for (std::size_t p = 0; p < tc.n_plots; ++p) {
        for (std::size_t s = 0; s < tc.n_species; ++s) {
            if (rng() % 2 == 0) comm[p + s * tc.n_plots] = count(rng);
        }
        // Gives every plot at least two species, whatever the random draws left out: plot 0 gets
        // species 0 and 1, plot 1 gets species 1 and 2, and the numbers wrap at n_species.
        comm[p + (p % tc.n_species) * tc.n_plots] = 3.0;
        comm[p + ((p + 1) % tc.n_species) * tc.n_plots] = 2.0;
    }
    if (tc.dominant) {
        // The table is stored by column, so the first n_plots entries are species 0 in every plot.
        // It outweighs the other counts, which are at most 9.
        for (std::size_t p = 0; p < tc.n_plots; ++p) comm[p] = 1e9;
    }
    for (Weights weights : {Weights::presence, Weights::abundance, Weights::counts}) {
        SCOPED_TRACE(static_cast<int>(weights));
        DiversityInput in;
        in.n_plots = tc.n_plots;
        in.n_species = tc.n_species;
        in.comm = comm.data();
        in.n_dist = tc.n_tips;
        in.index = index.data();
        in.weights = weights;
        const Results matrix = run(in, tc.n_plots, nullptr, dist.data(), 1);
        const Results tree1 = run(in, tc.n_plots, &tree, nullptr, 1);
        for (int k = 0; k < 6; ++k) expect_close(tree1.within[k], matrix.within[k], "within");
        for (int k = 0; k < 4; ++k) {
            expect_close(tree1.between[k], matrix.between[k], "between");
            expect_close(tree1.pairwise[k], matrix.pairwise[k], "pairwise");
            expect_close(tree1.means[k], matrix.means[k], "plot means");
            EXPECT_NEAR(tree1.global[k], matrix.global[k], 1e-12);
            EXPECT_EQ(tree1.n_pairs[k], matrix.n_pairs[k]);
        }
        // Bits and not tolerances are compared, so the order in which terms are summed must not
        // depend on the number of threads.
        expect_same_bits(run(in, tc.n_plots, &tree, nullptr, 3), tree1);
        const Results linear_matrix = run(in, tc.n_plots, nullptr, dist.data(), 1, true);
        const Results linear_tree = run(in, tc.n_plots, &tree, nullptr, 2, true);
        // Only the first two global values are compared for runs with ist_pst_only, and those runs
        // are given no arrays for the results between plots.
        for (int k = 0; k < 2; ++k) EXPECT_NEAR(linear_tree.global[k], linear_matrix.global[k], 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, TreeRoute,
    ::testing::Values(TreeCase{"binary", 24, 24, 7, false, false, false, false},
                      TreeCase{"polytomies", 40, 25, 9, true, false, false, false},
                      TreeCase{"few_of_many_tips", 60, 12, 6, false, false, false, false},
                      TreeCase{"dominant", 30, 20, 8, false, true, false, false},
                      TreeCase{"long_stem", 30, 30, 8, true, false, true, false},
                      TreeCase{"dominant_long_stem", 30, 30, 8, false, true, true, false},
                      TreeCase{"shared_tip", 20, 15, 6, true, false, false, true}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

// Without a largest distance given, the scaling comes from the tree's
// longest path: tiny and huge lengths give the same indices.
TEST(TreeRoute, ScaleOfTheLengthsDoesNotMatter) {
    std::mt19937 rng(3);
    const Tree tree = random_tree(rng, 16, false);
    std::vector<double> comm(5 * 16);
    for (double& v : comm) v = static_cast<double>(rng() % 4);
    // Puts species 0 and 1 into each of the five plots, so that no plot is empty when the random
    // counts are all 0.
    for (std::size_t p = 0; p < 5; ++p) comm[p] = comm[p + 5] = 1.0;
    std::vector<int> index(16);
    for (int i = 0; i < 16; ++i) index[i] = i;
    DiversityInput in;
    in.n_plots = 5;
    in.n_species = 16;
    in.comm = comm.data();
    in.n_dist = 16;
    in.index = index.data();
    const Results one = run(in, 5, &tree, nullptr, 1);
    // Powers of two change only the exponent of a length, so the scaled trees keep the same
    // digits. Products of two such lengths would leave the range of a double: 2^900 squared is
    // 2^1800.
    for (double factor : {std::ldexp(1.0, -900), std::ldexp(1.0, 900)}) {
        Tree scaled = tree;
        for (double& l : scaled.length) l *= factor;
        const Results other = run(in, 5, &scaled, nullptr, 1);
        for (int k = 0; k < 4; ++k) {
            // Exact equality is possible because the factors bring no rounding. It also fails on
            // NaN, so every index compared has to be a number.
            EXPECT_EQ(other.global[k], one.global[k]);
            for (std::size_t i = 0; i < one.pairwise[k].size(); ++i) {
                EXPECT_EQ(other.pairwise[k][i], one.pairwise[k][i]);
            }
        }
    }
}

}  // namespace
