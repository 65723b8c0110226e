// The package's own road: what the R functions run. Plain values in, one
// status out, mapped to an R condition once by its entry; nothing here
// knows the units of src/legacy/, which keep the library's prescribed surface.
//
// The diversity partition of the package's own functions, in double
// precision: for every plot its within-plot terms, for every pair of plots
// the between terms and the four indices 1 - within / between, and the
// global indices as ratios of sums over the pairs where an index is defined.
//
// Terms, with p the relative abundances of a plot (1 / richness for
// presences) and d the distances between species (the same species at
// distance 0, whatever the matrix holds there):
//   D  chance that two individuals are of different species
//   M  mean distance between two individuals (Rao's quadratic entropy)
//   B  M / D, mean distance between two individuals of different species
//   P  mean distance between two distinct species present
// Within a plot both individuals come from it, with replacement, or without
// replacement for counts; between two plots one comes from each.
//
// Every sum adds non-negative terms, so dominance never cancels: 1 - p is
// formed as the sum of the other species' values over the plot total. The
// distances are scaled by a power of two before they are summed (see
// scale_exponent()), so that no scale of them overflows or underflows.
//
// The pairs are visited in row blocks (row_blocks()): the pairs (a, b),
// b > a, of a run of plots a, fixed by the table's shape alone. A block is
// computed the same way by whatever thread, process or machine takes it,
// its sums are plain per plot row and per later plot, and the blocks' sums
// are added up compensated in block order (BlockMerge), so the results do
// not depend on the number of threads, nor on where the blocks ran.

#ifndef PHYLOPART_DIVERSITY_H
#define PHYLOPART_DIVERSITY_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "interrupt_poll.h"

namespace phylopart {

enum class Weights { presence, abundance, counts };

// The least work worth a thread of its own, in species pairings: measured
// where a second thread starts to pay on small tables (bench/threads.R).
constexpr std::size_t default_thread_work = 100000;

// The threads that `work` units gain from: at most `threads`, and none below
// `thread_work` units each.
inline int threads_for(std::size_t work, int threads, std::size_t thread_work) {
    const std::size_t gain = thread_work == 0 ? work : work / thread_work;
    if (threads <= 1 || gain <= 1) return 1;
    return gain < static_cast<std::size_t>(threads) ? static_cast<int>(gain) : threads;
}

// Compensated (Neumaier) sum: the global sums run over millions of pairs.
struct CompensatedSum {
    double sum = 0.0;
    double carry = 0.0;

    void add(double x) {
        const double t = sum + x;
        if (std::fabs(sum) >= std::fabs(x)) {
            carry += (sum - t) + x;
        } else {
            carry += (x - t) + sum;
        }
        sum = t;
    }
    double value() const { return sum + carry; }
};

// Whether a pair's index, 1 - within / between, counts: both terms finite
// and not both 0. Two plots of one and the same species, or whose species
// are all at distance 0, have no diversity within or between them (0 / 0):
// such a pair is left out of every sum and count over pairs, here and in
// the sums per labelled set of pairs, so that no caller restates the rule.
inline bool pair_defined(double within, double between) {
    return std::isfinite(within) && std::isfinite(between) && !(within == 0.0 && between == 0.0);
}

// Sums per labelled set of the pairs of n_plots plots, from the plots' within
// terms (D, M, B, P, one value a plot each) and the pairs' between terms
// (one value a pair each, in the order of DiversityOutput's pairs): for the
// pairs whose label is s (1..n_sets; any other label, 0 or negative, puts
// the pair in no set) and each index k, the sum of the means of the two
// within terms, the sum of the between terms and the number of pairs where
// the index is defined (pair_defined()), at [s - 1 + k * n_sets]. Each sum
// is plain and formed in pair order, whatever the threads of the pass.
void pair_set_sums(std::size_t n_plots, const double* const within[4], const double* const between[4],
                   const int* label, std::size_t n_sets, double* within_sum, double* between_sum,
                   double* defined);

// The row blocks of a table of n_plots plots and n_species species: K + 1
// bounds, from 0 to n_plots, block k holding the plots bounds[k] to
// bounds[k + 1] - 1 as first plots of their pairs. Each block holds about
// the same work (a plot's pairs with the later plots, and its terms for
// every species), at least about `least_pairs` pairs, and there are at most
// max_row_blocks of them: enough for the workers of a plan, few enough that
// the session holds the plot sums of all of them (see BlockSums).
constexpr std::size_t max_row_blocks = 32;
constexpr std::size_t default_block_pairs = std::size_t{1} << 22;
std::vector<std::size_t> row_blocks(std::size_t n_plots, std::size_t n_species,
                                    std::size_t least_pairs = default_block_pairs);

struct DiversityInput {
    std::size_t n_plots = 0;
    std::size_t n_species = 0;
    // Value of species s in plot p (both from 0) at p + s * n_plots; values
    // other than 0 mark the species present. Presences weigh 1 whatever the
    // value. Values are expected finite and non-negative, counts whole.
    const double* comm = nullptr;
    // The same table column-compressed, in place of `comm` when
    // `column_begin` is set: species s's values are value[k] for k from
    // column_begin[s] to column_begin[s + 1] - 1, in plots value_plot[k]
    // (from 0, increasing within a column, each below n_plots).
    const std::size_t* column_begin = nullptr;
    const int* value_plot = nullptr;
    const double* value = nullptr;
    // Column-major n_dist x n_dist distances, finite, non-negative and
    // symmetric; species s of the table takes row and column index[s]
    // (0-based, each below n_dist). The engine takes the species in the
    // order of their rows, whatever their order in the table, so the
    // distances are read in the order they are stored and the results do
    // not depend on the table's column order (species sharing a row keep
    // their table order among themselves).
    const double* dist = nullptr;
    std::size_t n_dist = 0;
    const int* index = nullptr;
    // A rooted tree in place of the distances, when `edge_parent` is set:
    // the distance of two species is the length of the path between their
    // tips, and no matrix is formed. Nodes are numbered from 0, the n_dist
    // tips first; `index` then names each species' tip. The n_edges edges
    // (parent, child, length: finite, non-negative) come in postorder, each
    // edge after the edges below its child, every node but the root the
    // child of one edge. A plot's sums of distances to every species are
    // then two passes over the edges, O(n_nodes), in place of its species
    // times all species; `dist` is not read and `threshold` must be NaN.
    const int* edge_parent = nullptr;
    const int* edge_child = nullptr;
    const double* edge_length = nullptr;
    std::size_t n_edges = 0;
    std::size_t n_nodes = 0;
    // An upper bound of the distances read (their maximum, for the best
    // scaling); the distances are read to find it when it is negative.
    double max_distance = -1.0;
    // When a number, two different species are read as at distance 1 when
    // their distance exceeds it and 0 otherwise: M is then the chance that
    // two individuals are of lineages apart at that depth, and the Pst
    // outputs the differentiation in lineage identity at that depth.
    double threshold = std::numeric_limits<double>::quiet_NaN();
    Weights weights = Weights::abundance;
    // When set, the global Ist and Pst alone (with the within terms), from
    // the plots' terms and the species' totals over the plots, in time
    // linear in the plots: no pair is visited and none written, Bst and PIst
    // are NaN over 0 pairs. The pairs counted are the pass's: the 0 / 0 ones
    // are found among the plots whose M is 0 alone (by a pass over their
    // pairs only where distances of 0 do not join the species into classes).
    bool ist_pst_only = false;
    // The row blocks whose pairs are visited, first_block to last_block - 1
    // (see row_blocks(); last_block is capped at their number). With
    // DiversityOutput::blocks set, their sums are returned, not merged, and
    // the within terms are formed for the plots from the first block on.
    std::size_t first_block = 0;
    std::size_t last_block = max_row_blocks;
    // The least pairs of a row block; every run that is to give the same
    // bits must cut the same blocks.
    std::size_t block_pairs = default_block_pairs;
    // At most this many threads; fewer when the work would give a thread
    // less than `thread_work` units (species pairings, about a nanosecond
    // each), since starting one costs more than that work takes.
    int threads = 1;
    std::size_t thread_work = default_thread_work;
    // Whether the pair loop may take the processor's four-lane instructions
    // where it has them; the same bits either way (a test holds them to it).
    bool wide_lanes = true;
    // Asked on the calling thread only, between units of work.
    InterruptPoll interrupt;
};

// The four indices, in the order of every array of them; in a namespace of
// their own, so that their short names stay out of the package's.
namespace indices {
enum DiversityIndex { ist, pst, bst, pist, n_indices };
}  // namespace indices

// What the pairs of one row block add up to: per plot of the block, the
// plain sums over its pairs with the later plots of the within and between
// terms where an index is defined, and their number; and, toward the plots'
// mean indices, per plot from the block's first on, the sum of the indices
// of the block's pairs it belongs to, and their number.
struct BlockSums {
    std::size_t first_row = 0, last_row = 0;
    std::vector<double> within, between;   // 4 a row of the block, index by index
    std::vector<std::int64_t> defined;     // 4 a row of the block
    std::vector<double> index_sum;         // 4 a plot from first_row on; empty without plot means
    std::vector<std::int64_t> index_count; // 4 a plot from first_row on
};

// Optional outputs may be null. Pair (a, b), a < b, stands at
// a * n_plots - a * (a + 1) / 2 + b - a - 1: the strict upper triangle read
// row by row.
struct DiversityOutput {
    // Per plot: the within terms. An empty plot has none (NaN); a plot with a
    // single species has D = M = 0 and neither B nor P.
    double* richness = nullptr;
    double* total = nullptr;
    double* D = nullptr;
    double* M = nullptr;
    double* B = nullptr;
    double* P = nullptr;
    // Per pair of plots, optional: the between terms and the indices.
    double* between[4] = {nullptr, nullptr, nullptr, nullptr};  // D, M, B, P
    double* pairwise[indices::n_indices] = {nullptr, nullptr, nullptr, nullptr};
    // Per plot, optional: its mean index against every other plot, over the
    // pairs where the index is a number (NaN when there is none). Each sum
    // is formed in plot order, so the means do not depend on the threads.
    double* plot_means[indices::n_indices] = {nullptr, nullptr, nullptr, nullptr};
    // Global indices over the pairs where both terms are finite and not
    // both 0 (0 / 0: two plots of one and the same species, or whose species
    // are all at distance 0), and the number of those pairs. The pairwise
    // index of such a pair is NaN.
    double global[indices::n_indices] = {0, 0, 0, 0};
    std::int64_t n_pairs[indices::n_indices] = {0, 0, 0, 0};
    // When set, the sums of the input's blocks are appended here, in block
    // order, and neither the global indices nor the plot means are formed.
    std::vector<BlockSums>* blocks = nullptr;
};

// Adds up the sums of row blocks, given in block order from the first, into
// the global indices and the plot means: the same bits as a run over all
// blocks at once. Returns false on a block that does not follow the last or
// does not fit the table.
class BlockMerge {
public:
    BlockMerge(std::size_t n_plots, bool plot_means);
    bool add(const BlockSums& block);
    bool complete() const { return next_row_ == n_plots_; }
    // The global indices, their pair counts and, when asked and set, the
    // plot means.
    void finish(DiversityOutput& out) const;

private:
    std::size_t n_plots_, next_row_ = 0;
    bool plot_means_;
    CompensatedSum within_[4], between_[4];
    std::int64_t defined_[4] = {0, 0, 0, 0};
    std::vector<CompensatedSum> index_sum_;
    std::vector<std::int64_t> index_count_;
};

enum class DiversityStatus { ok, out_of_memory, interrupted };

// Requires n_plots * (n_plots - 1) / 2 to fit in a std::size_t and the index
// to be valid; nothing else of the input is trusted for memory safety.
DiversityStatus diversity_partition(const DiversityInput& input, DiversityOutput& output);

// What a check of the distances among the species of a table found.
enum class DistanceProblem { none, missing, infinite, negative, diagonal, asymmetric };

struct DistanceCheck {
    DistanceProblem problem = DistanceProblem::none;
    // The species (0-based, in table order) of the first entry at fault, row
    // and column; for an asymmetric matrix, its largest difference.
    std::size_t row = 0;
    std::size_t column = 0;
    // Over the entries between different species: the largest, the smallest
    // of those not 0 (0 when there are none), and whether all of these keep
    // their digits in the engine's scaling (see keeps_digits()).
    double max_distance = 0.0;
    double min_distance = 0.0;
    bool keeps_digits = true;
};

// The engine multiplies the distances by 2^-e, e = scale_exponent(largest
// distance), which is exact: the largest becomes 2^960 at most, which leaves
// room for sums of 2^62 distances, and the factor and its inverse are
// normal numbers.
int scale_exponent(double largest);

// Whether a non-zero distance `smallest` stays a normal number, with all its
// digits, once scaled so (it does while it is within about 2^1982 of the
// largest); below, it would lose digits or turn 0.
bool keeps_digits(double smallest, double largest);

// One pass over the n_species x n_species block that `index` picks, without
// copies, in bands of columns split over `threads`, with the same result on
// any number of them. The block is asymmetric when the mean absolute
// difference between it and its transpose exceeds 100 machine epsilons of
// its mean absolute value, both sums formed at a scale of their own so that
// neither overflows. Returns false, having checked part of it, when the
// poll says stop.
bool check_distances(const double* dist, std::size_t n_dist, const int* index,
                     std::size_t n_species, int threads, const InterruptPoll& poll,
                     DistanceCheck& check);

}  // namespace phylopart

#endif  // PHYLOPART_DIVERSITY_H
