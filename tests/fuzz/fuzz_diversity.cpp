// The double-precision diversity partition on tables and distances built
// the way its callers must build them (finite, non-negative values, whole
// counts, symmetric distances with a zero diagonal, an index into a larger
// matrix), checked against a long-double rendering of the definitions in
// diversity.h and against itself on several threads, and in row blocks run
// apart and merged, bit for bit.
//
// Input layout (see fuzz_input.h for how bytes are read):
//   n_plots      count(12)
//   n_species    count(16)
//   extra rows   count(3): rows of the distance matrix that no species takes
//   weights      byte % 3: presence, abundance, counts
//   threads      1 + byte % 4, for the run compared with one thread
//   blocks       byte: the least pairs of a row block (1 + byte % 16) for
//                the runs apart, split after block byte / 16 of them
//   scale        byte: every distance times 2^(4 * (byte - 128)), within
//                2^+-512, so that the largest and smallest stay far from the
//                limits of doubles
//   bound        byte % 3: the largest distance read by the engine, given
//                exactly, or as a bound twice as large
//   threshold    byte: odd gives a depth, the distance of the next byte's
//                choice among the entries (or a quarter), else none
//   index        n_dist bytes shuffling the rows of the matrix, the species
//                taking the first n_species
//   comm         n_plots * n_species values, species after species: a byte,
//                0 for absent (under 0x40), else a count (byte % 16, at
//                least 1) or an abundance (mantissa times 2^(byte % 64 - 32))
//   dist         the upper triangle, column after column: a byte, 0 for 0
//                (under 0x20), else a mantissa times 2^(4 * (next byte % 128) - 256)
//
// The run must keep the contract: the reference's terms to 1e-11 of their
// size, its indices to 1e-11 of 1 + within / between, the same undefined
// pairs and pair counts (those of Ist and Pst alone too), and the same
// bits on any number of threads; row
// blocks run apart, from the compressed table, and merged give the globals
// of one run and the plot means of one run over the same blocks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "diversity.h"
#include "fuzz_input.h"

namespace {

using phylopart::Weights;

[[noreturn]] void fail(const char* what, std::size_t where = 0, double got = 0, long double want = 0) {
    std::fprintf(stderr, "contract broken: %s (at %zu: %.17g against %.17Lg)\n", what, where, got, want);
    std::abort();
}

struct Problem {
    std::size_t n_plots = 0, n_species = 0, n_dist = 0;
    std::vector<double> comm, dist;
    std::vector<int> index;
    Weights weights = Weights::abundance;
    double threshold = std::numeric_limits<double>::quiet_NaN();
    double max_distance = -1.0;

    double value(std::size_t p, std::size_t s) const { return comm[p + s * n_plots]; }
    double distance(std::size_t i, std::size_t j) const {
        return dist[static_cast<std::size_t>(index[i]) + static_cast<std::size_t>(index[j]) * n_dist];
    }
};

Problem read_problem(FuzzInput& in) {
    Problem pr;
    pr.n_plots = in.count(12);
    pr.n_species = in.count(16);
    pr.n_dist = pr.n_species + in.count(3);
    pr.weights = static_cast<Weights>(in.byte() % 3);
    const int scale = 4 * (static_cast<int>(in.byte()) - 128);
    const int bound = in.byte() % 3;
    const std::uint8_t depth = in.byte();
    const std::uint8_t depth_choice = in.byte();

    std::vector<int> rows(pr.n_dist);
    for (std::size_t r = 0; r < pr.n_dist; ++r) rows[r] = static_cast<int>(r);
    for (std::size_t r = pr.n_dist; r > 1; --r) std::swap(rows[r - 1], rows[in.byte() % r]);
    pr.index.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(pr.n_species));

    pr.comm.assign(pr.n_plots * pr.n_species, 0.0);
    for (double& v : pr.comm) {
        const std::uint8_t b = in.byte();
        if (b < 0x40) continue;
        if (pr.weights == Weights::counts) {
            v = std::max(1, b % 16);
        } else {
            v = std::ldexp(1.0 + (b % 64) / 64.0, in.byte() % 64 - 32);
        }
    }
    if (pr.weights == Weights::counts) {
        // Two individuals at least in a plot that holds any.
        for (std::size_t p = 0; p < pr.n_plots; ++p) {
            double total = 0.0;
            std::size_t last = 0;
            for (std::size_t s = 0; s < pr.n_species; ++s) {
                if (pr.value(p, s) != 0.0) total += pr.value(p, s), last = s;
            }
            if (total == 1.0) pr.comm[p + last * pr.n_plots] = 2.0;
        }
    }

    pr.dist.assign(pr.n_dist * pr.n_dist, 0.0);
    std::vector<double> entries;
    for (std::size_t j = 0; j < pr.n_dist; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            const std::uint8_t b = in.byte();
            double d = 0.0;
            if (b >= 0x20) d = std::ldexp(1.0 + (b % 32) / 32.0, 4 * (in.byte() % 128) - 256 + scale);
            pr.dist[i + j * pr.n_dist] = pr.dist[j + i * pr.n_dist] = d;
            entries.push_back(d);
        }
    }
    double largest = 0.0;
    for (std::size_t i = 0; i < pr.n_species; ++i) {
        for (std::size_t j = 0; j < pr.n_species; ++j) {
            if (i != j) largest = std::max(largest, pr.distance(i, j));
        }
    }
    if (bound == 1) pr.max_distance = largest;
    if (bound == 2) pr.max_distance = 2.0 * largest;
    if (depth % 2 == 1) {
        pr.threshold = entries.empty() || depth_choice % 4 == 0
                           ? std::ldexp(depth_choice, scale - 2)
                           : entries[depth_choice % entries.size()];
    }
    return pr;
}

struct Outputs {
    std::vector<double> within[6];  // richness, total, D, M, B, P
    std::vector<double> between[4], pairwise[4];
    phylopart::DiversityOutput out;

    explicit Outputs(std::size_t n_plots) {
        const std::size_t n_pairs = n_plots * (n_plots - (n_plots > 0)) / 2;
        double** plot_outputs[] = {&out.richness, &out.total, &out.D, &out.M, &out.B, &out.P};
        for (int k = 0; k < 6; ++k) {
            within[k].assign(n_plots, -7.0);
            *plot_outputs[k] = within[k].data();
        }
        for (int k = 0; k < 4; ++k) {
            between[k].assign(n_pairs, -7.0);
            pairwise[k].assign(n_pairs, -7.0);
            out.between[k] = between[k].data();
            out.pairwise[k] = pairwise[k].data();
        }
    }
};

phylopart::DiversityInput input_of(const Problem& pr, int threads) {
    phylopart::DiversityInput in;
    in.n_plots = pr.n_plots;
    in.n_species = pr.n_species;
    in.comm = pr.comm.data();
    in.dist = pr.dist.data();
    in.n_dist = pr.n_dist;
    in.index = pr.index.data();
    in.max_distance = pr.max_distance;
    in.threshold = pr.threshold;
    in.weights = pr.weights;
    in.threads = threads;
    return in;
}

void run(const Problem& pr, int threads, Outputs& o) {
    if (phylopart::diversity_partition(input_of(pr, threads), o.out) != phylopart::DiversityStatus::ok) fail("not run");
}

// The plot means and globals of the row blocks of `least` pairs or more:
// in one run, and in two runs apart (blocks before and from `split`) from
// the table's compressed columns, merged.
void run_blocks(const Problem& pr, int threads, std::size_t least, std::size_t split, double* whole_global,
                std::vector<double> (&whole)[4], double* merged_global, std::vector<double> (&merged)[4],
                std::int64_t* merged_pairs) {
    phylopart::DiversityInput in = input_of(pr, threads);
    in.block_pairs = least;
    phylopart::DiversityOutput out;
    for (int k = 0; k < 4; ++k) {
        whole[k].assign(pr.n_plots, -7.0);
        merged[k].assign(pr.n_plots, -7.0);
        out.plot_means[k] = whole[k].data();
    }
    if (phylopart::diversity_partition(in, out) != phylopart::DiversityStatus::ok) fail("blocks not run");
    for (int k = 0; k < 4; ++k) whole_global[k] = out.global[k];
    std::vector<std::size_t> begin{0};
    std::vector<int> plot;
    std::vector<double> value;
    for (std::size_t s = 0; s < pr.n_species; ++s) {
        for (std::size_t p = 0; p < pr.n_plots; ++p) {
            if (pr.value(p, s) == 0.0) continue;
            plot.push_back(static_cast<int>(p));
            value.push_back(pr.value(p, s));
        }
        begin.push_back(value.size());
    }
    in.comm = nullptr;
    in.column_begin = begin.data();
    in.value_plot = plot.data();
    in.value = value.data();
    const std::size_t n_blocks = phylopart::row_blocks(pr.n_plots, pr.n_species, least).size() - 1;
    split = std::min(split, n_blocks);
    phylopart::BlockMerge merge(pr.n_plots, true);
    const std::size_t ranges[2][2] = {{0, split}, {split, n_blocks}};
    for (const auto& range : ranges) {
        std::vector<phylopart::BlockSums> sums;
        phylopart::DiversityOutput part;
        part.blocks = &sums;
        for (int k = 0; k < 4; ++k) part.plot_means[k] = merged[k].data();
        in.first_block = range[0];
        in.last_block = range[1];
        if (phylopart::diversity_partition(in, part) != phylopart::DiversityStatus::ok) fail("blocks apart not run");
        for (const phylopart::BlockSums& b : sums) {
            if (!merge.add(b)) fail("blocks do not follow each other");
        }
    }
    if (!merge.complete()) fail("blocks do not cover the plots");
    phylopart::DiversityOutput total;
    for (int k = 0; k < 4; ++k) total.plot_means[k] = merged[k].data();
    merge.finish(total);
    for (int k = 0; k < 4; ++k) merged_global[k] = total.global[k], merged_pairs[k] = total.n_pairs[k];
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The terms of plots a and b (a == b: within) from the definitions.
struct Terms {
    long double D, M, B, P;
};

Terms reference(const Problem& pr, std::size_t a, std::size_t b) {
    const long double nan = std::numeric_limits<long double>::quiet_NaN();
    auto weight = [&](std::size_t p, std::size_t s) -> long double {
        const double v = pr.value(p, s);
        return pr.weights == Weights::presence ? (v != 0.0) : v;
    };
    auto d = [&](std::size_t i, std::size_t j) -> long double {
        const double x = pr.distance(i, j);
        return std::isnan(pr.threshold) ? x : (x > pr.threshold ? 1.0L : 0.0L);
    };
    long double ta = 0, tb = 0, na = 0, nb = 0, shared = 0;
    for (std::size_t s = 0; s < pr.n_species; ++s) {
        ta += weight(a, s), tb += weight(b, s);
        na += weight(a, s) != 0, nb += weight(b, s) != 0;
        shared += weight(a, s) != 0 && weight(b, s) != 0;
    }
    if (na == 0 || nb == 0) return {nan, nan, nan, nan};
    long double different = 0, mean = 0, sum = 0;
    for (std::size_t i = 0; i < pr.n_species; ++i) {
        for (std::size_t j = 0; j < pr.n_species; ++j) {
            if (i == j) continue;
            const long double w = weight(a, i) * weight(b, j);
            different += w;
            mean += w * d(i, j);
            if (w != 0) sum += d(i, j);
        }
    }
    long double pairs = ta * tb;
    long double distinct = na * nb - shared;
    if (a == b && pr.weights == Weights::counts) pairs = ta * (ta - 1);
    const long double D = different / pairs, M = mean / pairs;
    return {D, M, M / D, distinct == 0 ? nan : sum / distinct};
}

void expect_close(const char* what, std::size_t where, double got, long double want, long double scale) {
    if (std::isnan(got) != std::isnan(want)) fail(what, where, got, want);
    if (std::isnan(got)) return;
    if (std::fabs(static_cast<long double>(got) - want) > 1e-11L * scale) fail(what, where, got, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const Problem pr = read_problem(in);
    const int threads = 1 + in.byte() % 4;
    const std::uint8_t blocks = in.byte();

    // Built as callers must: the check finds nothing, and the scaling keeps
    // every distance.
    phylopart::DistanceCheck check;
    if (!phylopart::check_distances(pr.dist.data(), pr.n_dist, pr.index.data(), pr.n_species, threads,
                                    InterruptPoll(), check)) {
        fail("check stopped");
    }
    if (check.problem != phylopart::DistanceProblem::none) fail("distances refused");
    if (!check.keeps_digits) fail("distances said to lose digits");

    Outputs one(pr.n_plots), many(pr.n_plots);
    run(pr, 1, one);
    run(pr, threads, many);
    for (int k = 0; k < 6; ++k) {
        if (!same_bits(one.within[k], many.within[k])) fail("within terms differ across threads");
    }
    for (int k = 0; k < 4; ++k) {
        if (!same_bits(one.between[k], many.between[k]) || !same_bits(one.pairwise[k], many.pairwise[k]) ||
            std::memcmp(&one.out.global[k], &many.out.global[k], sizeof(double)) != 0 ||
            one.out.n_pairs[k] != many.out.n_pairs[k]) {
            fail("pairs or globals differ across threads");
        }
    }

    // Ist and Pst alone count the pass's pairs: distances of 0 here, or
    // under a depth, need not form classes.
    for (const int t : {1, threads}) {
        phylopart::DiversityInput in = input_of(pr, t);
        in.ist_pst_only = true;
        Outputs alone(pr.n_plots);
        for (int k = 0; k < 4; ++k) alone.out.between[k] = alone.out.pairwise[k] = nullptr;
        if (phylopart::diversity_partition(in, alone.out) != phylopart::DiversityStatus::ok) fail("alone not run");
        for (int k : {phylopart::indices::ist, phylopart::indices::pst}) {
            if (alone.out.n_pairs[k] != one.out.n_pairs[k]) {
                fail("pair count of Ist and Pst alone", static_cast<std::size_t>(k),
                     static_cast<double>(alone.out.n_pairs[k]), one.out.n_pairs[k]);
            }
        }
    }

    double whole_global[4], merged_global[4];
    std::int64_t merged_pairs[4];
    std::vector<double> whole[4], merged[4];
    run_blocks(pr, threads, 1 + blocks % 16, blocks / 16, whole_global, whole, merged_global, merged, merged_pairs);
    for (int k = 0; k < 4; ++k) {
        if (std::memcmp(&one.out.global[k], &whole_global[k], sizeof(double)) != 0 ||
            std::memcmp(&one.out.global[k], &merged_global[k], sizeof(double)) != 0 ||
            one.out.n_pairs[k] != merged_pairs[k]) {
            fail("globals differ in row blocks");
        }
        if (!same_bits(whole[k], merged[k])) fail("plot means differ in row blocks run apart");
    }

    const std::size_t np = pr.n_plots;
    std::vector<Terms> own(np);
    for (std::size_t x = 0; x < np; ++x) {
        own[x] = reference(pr, x, x);
        const Terms& t = own[x];
        const long double terms[] = {t.D, t.M, t.B, t.P};
        for (int k = 0; k < 4; ++k) expect_close("within term", x, one.within[2 + k][x], terms[k], std::fabs(terms[k]));
    }
    long double within_sum[4] = {0, 0, 0, 0}, between_sum[4] = {0, 0, 0, 0};
    std::int64_t defined[4] = {0, 0, 0, 0};
    std::size_t position = 0;
    for (std::size_t a = 0; a < np; ++a) {
        for (std::size_t b = a + 1; b < np; ++b, ++position) {
            const Terms t = reference(pr, a, b);
            const long double between[] = {t.D, t.M, t.B, t.P};
            const long double within[] = {(own[a].D + own[b].D) / 2, (own[a].M + own[b].M) / 2,
                                          (own[a].B + own[b].B) / 2, (own[a].P + own[b].P) / 2};
            for (int k = 0; k < 4; ++k) {
                expect_close("between term", position, one.between[k][position], between[k], std::fabs(between[k]));
                const long double ratio = within[k] / between[k];
                expect_close("pairwise index", position, one.pairwise[k][position], 1 - ratio, 1 + std::fabs(ratio));
                if (std::isfinite(within[k]) && std::isfinite(between[k]) && !(within[k] == 0 && between[k] == 0)) {
                    within_sum[k] += within[k];
                    between_sum[k] += between[k];
                    ++defined[k];
                }
            }
        }
    }
    for (int k = 0; k < 4; ++k) {
        if (one.out.n_pairs[k] != defined[k]) fail("pair count", static_cast<std::size_t>(k));
        const long double ratio = within_sum[k] / between_sum[k];
        expect_close("global index", static_cast<std::size_t>(k), one.out.global[k], 1 - ratio, 1 + std::fabs(ratio));
    }
    return 0;
}
