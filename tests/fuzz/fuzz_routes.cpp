// The double engine's three ways to the same indices: over the pairs from a
// distance matrix, over the pairs from the tree's edges (no matrix), and
// the global Ist and Pst alone in time linear in the plots, from the matrix
// and from the tree. Trees of any shape (polytomies, single-child nodes,
// zero-length edges, lengths of any size) and tables of any weights must
// give the matrix's indices through every way.
//
// Input layout (see fuzz_input.h for how bytes are read):
//   n_tips       1 + count(15)
//   n_plots      2 + count(8)
//   weights      byte % 3: presence, abundance, counts
//   scale        byte: every length times 2^(4 * (byte - 128)), within 2^+-512
//   threads      1 + byte % 4
//   tree         joins until one node is left: a byte, the number of nodes
//                joined (1 + byte % 3, a single child included, at most
//                the nodes left), then per node joined a byte picking it
//                among those left and one for the length of its edge: 0
//                under 0x30, else a mantissa times 2^(next byte % 64 - 32)
//   species      1 + count(n_tips - 1): how many species, then a byte a
//                tip shuffling the tips they take
//   comm         n_plots * n_species values, species after species, as in
//                fuzz_diversity.cpp; a plot left empty takes one species, as
//                the R functions take no empty plot
//
// The contract: through the tree, the within terms, pairwise indices and
// globals of the matrix to 1e-11 of their size (the indices of 1 + within
// / between), the same pair counts and the same undefined pairs; through
// the linear way, from either, the matrix's global Ist and Pst and their
// pair counts.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "diversity.h"
#include "fuzz_input.h"

namespace {

using phylopart::Weights;

[[noreturn]] void fail(const char* what, std::size_t where = 0, double got = 0, double want = 0) {
    std::fprintf(stderr, "contract broken: %s (at %zu: %.17g against %.17g)\n", what, where, got, want);
    std::abort();
}

struct Problem {
    std::size_t n_tips = 0, n_nodes = 0, n_plots = 0, n_species = 0;
    std::vector<int> parent, child;  // postorder: each edge after those below its child
    std::vector<double> length;
    std::vector<double> dist;        // n_tips x n_tips, the path lengths
    std::vector<int> index;          // the tip of each species
    std::vector<double> comm;
    Weights weights = Weights::abundance;
    int threads = 1;
};

double edge_length(FuzzInput& in, int scale) {
    const std::uint8_t b = in.byte();
    if (b < 0x30) return 0.0;
    return std::ldexp(1.0 + (b % 64) / 64.0, in.byte() % 64 - 32 + scale);
}

Problem read_problem(FuzzInput& in) {
    Problem pr;
    pr.n_tips = 1 + in.count(15);
    pr.n_plots = 2 + in.count(8);
    pr.weights = static_cast<Weights>(in.byte() % 3);
    const int scale = 4 * (static_cast<int>(in.byte()) - 128);
    pr.threads = 1 + in.byte() % 4;

    // Joins of the nodes left, the tips first, until one is left: the root.
    std::vector<int> left(pr.n_tips);
    for (std::size_t t = 0; t < pr.n_tips; ++t) left[t] = static_cast<int>(t);
    int next = static_cast<int>(pr.n_tips);
    std::vector<double> up;  // the length above each node
    up.assign(pr.n_tips, 0.0);
    std::vector<int> above(pr.n_tips, -1);
    // A single tip still needs a root above it.
    while (left.size() > 1 || next == static_cast<int>(pr.n_tips)) {
        std::size_t joined = std::min<std::size_t>(1 + in.byte() % 3, left.size());
        if (left.size() > 1 && joined == 1 && next > 60) joined = 2;  // keep chains of single children short
        const int node = next++;
        for (std::size_t k = 0; k < joined; ++k) {
            const std::size_t pick = in.byte() % left.size();
            const int c = left[pick];
            left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
            pr.parent.push_back(node);
            pr.child.push_back(c);
            pr.length.push_back(edge_length(in, scale));
            up[static_cast<std::size_t>(c)] = pr.length.back();
            above[static_cast<std::size_t>(c)] = node;
        }
        left.push_back(node);
        up.push_back(0.0);
        above.push_back(-1);
    }
    pr.n_nodes = static_cast<std::size_t>(next);

    // Path lengths in long double, from each tip up to the root.
    pr.dist.assign(pr.n_tips * pr.n_tips, 0.0);
    std::vector<long double> height(pr.n_nodes);
    for (std::size_t a = 0; a < pr.n_tips; ++a) {
        std::fill(height.begin(), height.end(), -1.0L);
        long double h = 0;
        for (int v = static_cast<int>(a); v >= 0; v = above[static_cast<std::size_t>(v)]) {
            height[static_cast<std::size_t>(v)] = h;
            h += up[static_cast<std::size_t>(v)];
        }
        for (std::size_t b = 0; b < pr.n_tips; ++b) {
            long double h2 = 0;
            int v = static_cast<int>(b);
            while (height[static_cast<std::size_t>(v)] < 0) {
                h2 += up[static_cast<std::size_t>(v)];
                v = above[static_cast<std::size_t>(v)];
            }
            pr.dist[a + b * pr.n_tips] = static_cast<double>(height[static_cast<std::size_t>(v)] + h2);
        }
    }
    // Rounded once each way: make the matrix symmetric to the bit.
    for (std::size_t a = 0; a < pr.n_tips; ++a) {
        for (std::size_t b = 0; b < a; ++b) pr.dist[b + a * pr.n_tips] = pr.dist[a + b * pr.n_tips];
    }

    pr.n_species = 1 + in.count(pr.n_tips - 1);
    std::vector<int> tips(pr.n_tips);
    for (std::size_t t = 0; t < pr.n_tips; ++t) tips[t] = static_cast<int>(t);
    for (std::size_t t = pr.n_tips; t > 1; --t) std::swap(tips[t - 1], tips[in.byte() % t]);
    pr.index.assign(tips.begin(), tips.begin() + static_cast<std::ptrdiff_t>(pr.n_species));

    pr.comm.assign(pr.n_plots * pr.n_species, 0.0);
    for (double& v : pr.comm) {
        const std::uint8_t b = in.byte();
        if (b < 0x40) continue;
        v = pr.weights == Weights::counts ? std::max(1, b % 16) : std::ldexp(1.0 + (b % 64) / 64.0, in.byte() % 64 - 32);
    }
    // Every plot holds a species, as the R functions require.
    for (std::size_t p = 0; p < pr.n_plots; ++p) {
        bool empty = true;
        for (std::size_t s = 0; s < pr.n_species; ++s) empty = empty && pr.comm[p + s * pr.n_plots] == 0.0;
        if (empty) pr.comm[p + (p % pr.n_species) * pr.n_plots] = 1.0;
    }
    if (pr.weights == Weights::counts) {
        for (std::size_t p = 0; p < pr.n_plots; ++p) {
            double total = 0.0;
            std::size_t last = 0;
            for (std::size_t s = 0; s < pr.n_species; ++s) {
                if (pr.comm[p + s * pr.n_plots] != 0.0) total += pr.comm[p + s * pr.n_plots], last = s;
            }
            if (total == 1.0) pr.comm[p + last * pr.n_plots] = 2.0;
        }
    }
    return pr;
}

struct Run {
    std::vector<double> within[6], pairwise[4];
    phylopart::DiversityOutput out;

    Run(std::size_t n_plots, bool pairs) {
        const std::size_t n_pairs = n_plots * (n_plots - (n_plots > 0)) / 2;
        double** plot_outputs[] = {&out.richness, &out.total, &out.D, &out.M, &out.B, &out.P};
        for (int k = 0; k < 6; ++k) {
            within[k].assign(n_plots, -7.0);
            *plot_outputs[k] = within[k].data();
        }
        for (int k = 0; pairs && k < 4; ++k) {
            pairwise[k].assign(n_pairs, -7.0);
            out.pairwise[k] = pairwise[k].data();
        }
    }
};

void run(const Problem& pr, bool tree, bool linear, Run& r) {
    phylopart::DiversityInput in;
    in.n_plots = pr.n_plots;
    in.n_species = pr.n_species;
    in.comm = pr.comm.data();
    in.index = pr.index.data();
    in.n_dist = pr.n_tips;
    if (tree) {
        in.edge_parent = pr.parent.data();
        in.edge_child = pr.child.data();
        in.edge_length = pr.length.data();
        in.n_edges = pr.parent.size();
        in.n_nodes = pr.n_nodes;
    } else {
        in.dist = pr.dist.data();
    }
    in.weights = pr.weights;
    in.threads = pr.threads;
    in.ist_pst_only = linear;
    if (phylopart::diversity_partition(in, r.out) != phylopart::DiversityStatus::ok) fail("not run");
}

void expect_close(const char* what, std::size_t where, double got, double want, double scale) {
    if (std::isnan(got) != std::isnan(want)) fail(what, where, got, want);
    if (std::isnan(got)) return;
    if (std::fabs(got - want) > 1e-11 * scale) fail(what, where, got, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const Problem pr = read_problem(in);

    Run matrix(pr.n_plots, true), tree(pr.n_plots, true);
    run(pr, false, false, matrix);
    run(pr, true, false, tree);
    for (int k = 0; k < 6; ++k) {
        for (std::size_t x = 0; x < pr.n_plots; ++x) {
            const double want = matrix.within[k][x];
            expect_close("within term through the tree", x, tree.within[k][x], want, std::fabs(want));
        }
    }
    for (int k = 0; k < 4; ++k) {
        for (std::size_t p = 0; p < matrix.pairwise[k].size(); ++p) {
            const double want = matrix.pairwise[k][p];
            expect_close("pairwise index through the tree", p, tree.pairwise[k][p], want, 1 + std::fabs(want));
        }
        const double want = matrix.out.global[k];
        expect_close("global index through the tree", static_cast<std::size_t>(k), tree.out.global[k], want,
                     1 + std::fabs(want));
        if (tree.out.n_pairs[k] != matrix.out.n_pairs[k]) fail("pair count through the tree", static_cast<std::size_t>(k));
    }

    // The linear way counts the pairs the pass counts, its 0 / 0 ones left
    // out (zero-length edges join tips at distance 0).
    for (const bool through_tree : {false, true}) {
        Run linear(pr.n_plots, false);
        run(pr, through_tree, true, linear);
        for (int k = 0; k < 2; ++k) {
            const double want = matrix.out.global[k];
            expect_close(through_tree ? "linear global from the tree" : "linear global from the matrix",
                         static_cast<std::size_t>(k), linear.out.global[k], want, 1 + std::fabs(want));
            if (linear.out.n_pairs[k] != matrix.out.n_pairs[k]) {
                fail("linear pair count", static_cast<std::size_t>(k), static_cast<double>(linear.out.n_pairs[k]),
                     static_cast<double>(matrix.out.n_pairs[k]));
            }
        }
    }
    return 0;
}
