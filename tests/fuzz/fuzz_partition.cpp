// Arbitrary counts, tables, distances and class bounds through the
// diversity partition, with every buffer sized exactly as its caller must
// size it, so that AddressSanitizer sees any read or write past them.
//
// Input layout (see fuzz_input.h for how values are read):
//   n_plots      small_count(16)   (negative values and INT_MIN included)
//   n_species    small_count(24)
//   abund_type   integer()
//   n_bounds     small_count(127)
//   dist shape   byte: even reads the upper triangle and mirrors it, odd
//                reads every value (an asymmetric matrix)
//   bounds order byte: odd sorts the bounds upwards (NaN last)
//   abund        n_plots * n_species real(), plot after plot
//   dist         n_species^2 real() (or the upper triangle), column-major
//   bounds       n_bounds real()
//   interrupt    byte: when not 0, the run is asked to stop at poll number
//                byte / 2 + 1, polling every 1 + byte % 16 pairings
//
// Beyond what the sanitizers catch, the run must keep the routine's contract:
// a refused input writes nothing, an accepted one writes the four global
// indices and every pairwise value, and NaN globals with fewer than two plots;
// only a run that was asked to stop may stop.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "legacy_mirtana.h"

namespace {

// A NaN payload that the routine's arithmetic cannot produce, marking
// outputs it has not written.
const double unwritten = [] {
    const std::uint64_t bits = 0x7ff4dead0000beefULL;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}();

bool is_unwritten(double v) { return std::memcmp(&v, &unwritten, sizeof v) == 0; }

struct Countdown {
    int polls_left;
};

bool interrupt_when_done(void* data) { return --static_cast<Countdown*>(data)->polls_left < 0; }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::abort();
}

std::size_t cells(std::int32_t rows, std::int32_t columns) {
    return rows > 0 && columns > 0 ? static_cast<std::size_t>(rows) * columns : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    phylopart::PartitionInput input;
    input.n_plots = in.small_count(16);
    input.n_species = in.small_count(24);
    input.abund_type = in.integer();
    input.n_bounds = in.small_count(127);
    const bool symmetric = in.byte() % 2 == 0;
    const bool sorted_bounds = in.byte() % 2 == 1;

    const std::int32_t ns = std::max(input.n_species, 0);
    std::vector<double> abund(cells(input.n_plots, ns));
    for (double& a : abund) a = in.real();
    std::vector<double> dist(cells(ns, ns));
    for (std::size_t j = 0; j < static_cast<std::size_t>(ns); ++j) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(ns); ++i) {
            if (symmetric && i > j) {
                dist[i + j * ns] = dist[j + i * ns];
            } else {
                dist[i + j * ns] = in.real();
            }
        }
    }
    std::vector<double> bounds(static_cast<std::size_t>(std::max(input.n_bounds, 0)));
    for (double& b : bounds) b = in.real();
    if (sorted_bounds) {  // NaN last: a plain < is no ordering once NaN is among them
        std::sort(bounds.begin(), bounds.end(),
                  [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
    }
    const std::vector<double> abund_given = abund, dist_given = dist, bounds_given = bounds;
    input.abund = abund.data();
    input.dist = dist.data();
    input.bounds = bounds.data();
    const std::uint8_t interrupt = in.byte();
    Countdown countdown{interrupt / 2};
    if (interrupt != 0) {
        input.interrupt.interrupted = interrupt_when_done;
        input.interrupt.data = &countdown;
        input.interrupt.every = 1 + interrupt % 16;
    }

    const std::int64_t np = input.n_plots;
    const std::size_t n_pairs = np >= 2 ? static_cast<std::size_t>(np * (np - 1) / 2) : 0;
    std::vector<double> global(4, unwritten);
    std::vector<std::vector<double>> pairwise(4, std::vector<double>(n_pairs, unwritten));
    const phylopart::PartitionOutput output{&global[0],         &global[1],
                                            &global[2],         &global[3],
                                            pairwise[0].data(), pairwise[1].data(),
                                            pairwise[2].data(), pairwise[3].data()};

    const phylopart::PartitionStatus status = phylopart::partition(input, output);

    if (!same_bits(abund, abund_given) || !same_bits(dist, dist_given) ||
        !same_bits(bounds, bounds_given)) {
        fail("an input changed");
    }
    if (phylopart::status_message(status) == nullptr) fail("no status message");
    if (status == phylopart::PartitionStatus::interrupted) {
        if (interrupt == 0) fail("a run without a poll was interrupted");
        return 0;  // the outputs may hold part of the results
    }
    const bool accepted = status == phylopart::PartitionStatus::ok;
    for (const double g : global) {
        if (is_unwritten(g) == accepted) {
            fail(accepted ? "a global left unwritten" : "a refused input wrote a global");
        }
        if (accepted && np < 2 && !std::isnan(g)) fail("a global of fewer than two plots not NaN");
    }
    for (const std::vector<double>& values : pairwise) {
        for (const double v : values) {
            if (is_unwritten(v) == accepted) {
                fail(accepted ? "a pairwise value left unwritten"
                              : "a refused input wrote a pairwise value");
            }
        }
    }
    return 0;
}
