#include "legacy_mirtana.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "legacy_allocators.h"

namespace phylopart {
namespace {

using Index = std::int64_t;

// Working storage of the preparation, addressed in the routine's own
// numbering: plots, species and classes from 1, index 0 for totals.
// Whatever was obtained is given back, in a fixed order, on every path.
struct Workspace {
    int n_plots;
    int n_species;
    int n_bounds;
    // Relative abundance of each present species, the plain value of an
    // absent one; column 0 the plot total.
    double** plot_abund = nullptr;
    // Row: the species of the first plot of a pairing. Column 0 is a
    // stand-in species at distance 0 that pads the species lists (below).
    double** species_dist = nullptr;
    // Room for the given bounds and the largest distance after them.
    double* class_bound = nullptr;
    int n_classes = 0;
    // Element 0 of row p the number of species present, then their numbers.
    int** plot_species = nullptr;

    Workspace(int plots, int species, int bounds)
        : n_plots(plots), n_species(species), n_bounds(bounds) {}
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    ~Workspace() {
        free_dmatrix(plot_abund, 0, n_plots, 0, n_species);
        free_dmatrix(species_dist, 0, n_species, 0, n_species);
        free_imatrix(plot_species, 0, n_plots, 0, n_species);
        free_dvector(class_bound, 1);
    }
};

// The largest distance above the diagonal, never below 0 (NaN never wins).
double largest_distance(const Workspace& ws) {
    double max_dist = 0.0;
    for (Index i = 1; i < ws.n_species; ++i) {
        for (Index j = i + 1; j <= ws.n_species; ++j) {
            if (ws.species_dist[i][j] > max_dist) {
                max_dist = ws.species_dist[i][j];
            }
        }
    }
    return max_dist;
}

// The given bounds, and the largest distance as one more when it exceeds
// the last of them (or when none is given).
void fix_classes(const double* bounds, Workspace& ws) {
    double* bound = ws.class_bound;
    for (Index k = 1; k <= ws.n_bounds; ++k) {
        bound[k] = bounds[k - 1];
    }
    const double max_dist = largest_distance(ws);
    if (ws.n_bounds == 0 || max_dist > bound[ws.n_bounds]) {
        bound[ws.n_bounds + 1] = max_dist;
        ws.n_classes = ws.n_bounds + 1;
    } else {
        ws.n_classes = ws.n_bounds;
    }
}

void list_present_species(Workspace& ws) {
    for (Index p = 1; p <= ws.n_plots; ++p) {
        int* list = ws.plot_species[p];
        int count = 0;
        for (Index s = 1; s <= ws.n_species; ++s) {
            if (ws.plot_abund[p][s] != 0.0) {  // true for NaN, false for -0.0
                list[++count] = static_cast<int>(s);
            }
        }
        list[0] = count;
    }
}

void relative_abundances(Workspace& ws) {
    for (Index p = 1; p <= ws.n_plots; ++p) {
        const int* list = ws.plot_species[p];
        double* abund = ws.plot_abund[p];
        double total = 0.0;
        for (Index i = 1; i <= list[0]; ++i) {
            total += abund[list[i]];
        }
        abund[0] = total;
        for (Index i = 1; i <= list[0]; ++i) {
            abund[list[i]] = abund[list[i]] / abund[0];
        }
    }
}

// Copies the inputs, fixes the classes and turns the plots into species
// lists with relative abundances. False when storage cannot be had.
bool prepare(const PartitionInput& input, Workspace& ws) {
    const Index np = ws.n_plots;
    const Index ns = ws.n_species;
    ws.plot_abund = dmatrix(0, ws.n_plots, 0, ws.n_species);
    if (ws.plot_abund == nullptr) {
        return false;
    }
    ws.species_dist = dmatrix(0, ws.n_species, 0, ws.n_species);
    if (ws.species_dist == nullptr) {
        return false;
    }
    for (Index i = 1; i <= ns; ++i) {
        ws.species_dist[i][0] = 0.0;
        for (Index j = 1; j <= ns; ++j) {
            ws.species_dist[i][j] = input.dist[(i - 1) + (j - 1) * ns];
        }
    }
    for (Index p = 1; p <= np; ++p) {
        for (Index s = 1; s <= ns; ++s) {
            ws.plot_abund[p][s] = input.abund[(p - 1) * ns + (s - 1)];
        }
    }
    ws.class_bound = dvector(1, ws.n_bounds + 1);
    if (ws.class_bound == nullptr) {
        return false;
    }
    fix_classes(input.bounds, ws);
    ws.plot_species = imatrix(0, ws.n_plots, 0, ws.n_species);
    if (ws.plot_species == nullptr) {
        return false;
    }
    list_present_species(ws);
    relative_abundances(ws);
    return true;
}

// The four sums of one slot side by side, so that a pairing adds to all of
// them with one vector addition (each lane an ordinary single-precision
// addition): products of relative abundances, distance-weighted products,
// pairings, distances. Slot 0 takes the pairings of a species with itself,
// slots 1..n_classes the distance classes.
typedef float Slot __attribute__((vector_size(16)));
enum SlotLane { abund_lane, dist_prod_lane, count_lane, dist_lane };

// One value for each of `lanes` plots taken side by side. The processor
// holds doubles two to a register, so a gathered vector is put together from
// halves: assembled in memory from separate stores, it would stall the load
// that reads it back.
constexpr Index lanes = 4;
typedef double Doubles __attribute__((vector_size(32)));
typedef float Floats __attribute__((vector_size(16)));
typedef std::int32_t Ints __attribute__((vector_size(16)));
typedef double HalfDoubles __attribute__((vector_size(16)));
// The two halves side by side. Written through a reference, since returning
// a vector wider than the baseline registers draws gcc's ABI warning.
inline void join(Doubles& whole, HalfDoubles low, HalfDoubles high) {
    const HalfDoubles halves[2] = {low, high};
    std::memcpy(&whole, halves, sizeof whole);
}

// What the indices read of a pair of plots once its sums are normalised.
struct PairTerms {
    float same_share;    // share of the products on same-species pairings
    float mean_dist;     // mean distance between individuals
    float species_dist;  // mean distance between distinct species
};

// What they read of a plot paired with itself.
struct PlotTerms {
    double diversity;
    float mean_dist;
    float species_dist;
    double distinct_dist;  // mean distance between individuals of different species
};

PlotTerms plot_terms(const PairTerms& own) {
    const double diversity = 1.0 - static_cast<double>(own.same_share);
    return {diversity, own.mean_dist, own.species_dist,
            static_cast<double>(own.mean_dist) / diversity};
}

// Turns the raw sums of slots 0..n_classes into shares and class means and
// their totals, all in single precision. A class that no pairing fell into
// has no mean and adds nothing to a total; a total stays undefined (NaN)
// only when nothing at all could enter it.
PairTerms finish_pair(const Slot* slot, Index n_classes, bool any_pairing) {
    float total = 0.0f;
    for (Index s = 0; s <= n_classes; ++s) {
        total = total + slot[s][abund_lane];
    }
    float different = 0.0f;
    for (Index s = 1; s <= n_classes; ++s) {
        different = different + slot[s][count_lane];
    }
    float mean_dist = 0.0f;
    float species_dist = 0.0f;
    for (Index s = 1; s <= n_classes; ++s) {
        const bool filled = slot[s][count_lane] != 0.0f;
        if (filled || !any_pairing) {
            const float mean = slot[s][dist_prod_lane] / slot[s][abund_lane];
            const float share = slot[s][abund_lane] / total;
            const float product = mean * share;
            mean_dist = product + mean_dist;
        }
        if (filled || different == 0.0f) {
            const float mean = slot[s][dist_lane] / slot[s][count_lane];
            const float share = slot[s][count_lane] / different;
            const float product = mean * share;
            species_dist = product + species_dist;
        }
    }
    return {slot[0][abund_lane] / total, mean_dist, species_dist};
}

// The class of every pairing of two different species, found once per
// species pair: the first class whose bound the distance does not exceed,
// class 1 for a NaN distance, and the last class for a distance above every
// bound (only the part below the diagonal of an asymmetric matrix can hold
// one). A class search that stops at the first bound not exceeded, or NaN,
// stops where the running maximum of the bounds (NaN counting as above
// everything) first reaches the distance, which allows a binary search.
template <class ClassIndex>
std::vector<ClassIndex> class_matrix(const Workspace& ws) {
    const Index ns = ws.n_species;
    const Index n_classes = ws.n_classes;
    std::vector<double> reach(static_cast<std::size_t>(n_classes));
    double running = -std::numeric_limits<double>::infinity();
    for (Index k = 1; k < n_classes; ++k) {
        const double bound = ws.class_bound[k];
        if (bound != bound) {
            running = std::numeric_limits<double>::infinity();
        } else if (bound > running) {
            running = bound;
        }
        reach[static_cast<std::size_t>(k)] = running;
    }
    const double* first = reach.data() + 1;
    const double* last = reach.data() + n_classes;
    // Row: species of the first plot; column 0 the stand-in, whose pairings
    // go to a slot after the last class that nothing reads.
    std::vector<ClassIndex> classes(static_cast<std::size_t>((ns + 1) * (ns + 1)));
    for (Index si = 1; si <= ns; ++si) {
        ClassIndex* row = classes.data() + si * (ns + 1);
        row[0] = static_cast<ClassIndex>(n_classes + 1);
        for (Index sj = 1; sj <= ns; ++sj) {
            const double d = ws.species_dist[si][sj];
            Index k = 0;
            if (si != sj) {
                k = d != d ? 1 : 1 + (std::lower_bound(first, last, d) - first);
            }
            row[sj] = static_cast<ClassIndex>(k);
        }
    }
    return classes;
}

// The plots side by side in blocks of `lanes`: position j of the species
// list of the plot in lane g of block B at (start[B] + j) * lanes + g, each
// list padded to the longest of its block with the stand-in species 0 (and
// the relative abundance 0). Plots past the last form empty lanes.
struct PlotBlocks {
    std::vector<std::size_t> start;
    std::vector<std::int32_t> species;
    std::vector<double> abund;

    explicit PlotBlocks(const Workspace& ws) {
        const Index np = ws.n_plots;
        const Index n_blocks = (np + lanes - 1) / lanes;
        start.assign(static_cast<std::size_t>(n_blocks + 1), 0);
        for (Index block = 0; block < n_blocks; ++block) {
            Index length = 0;
            for (Index b = block * lanes + 1; b <= std::min(np, (block + 1) * lanes); ++b) {
                length = std::max<Index>(length, ws.plot_species[b][0]);
            }
            start[static_cast<std::size_t>(block + 1)] =
                start[static_cast<std::size_t>(block)] + static_cast<std::size_t>(length);
        }
        species.assign(start.back() * lanes, 0);
        abund.assign(start.back() * lanes, 0.0);
        for (Index b = 1; b <= np; ++b) {
            const Index block = (b - 1) / lanes;
            const std::size_t first = start[static_cast<std::size_t>(block)] * lanes +
                                      static_cast<std::size_t>((b - 1) % lanes);
            const int* list = ws.plot_species[b];
            for (Index j = 0; j < list[0]; ++j) {
                const std::size_t at = first + static_cast<std::size_t>(j * lanes);
                species[at] = list[j + 1];
                abund[at] = ws.plot_abund[b][list[j + 1]];
            }
        }
    }

    Index n_blocks() const { return static_cast<Index>(start.size()) - 1; }
    Index length(Index block) const {
        return static_cast<Index>(start[static_cast<std::size_t>(block + 1)] -
                                  start[static_cast<std::size_t>(block)]);
    }
};

// What the pairings of one species of the first plot with the plots of a
// block have in common, per position of the block: the lanes' species, their
// relative abundances q, the distances d, the products w = q * p and d * w.
struct Position {
    Ints species;
    Floats abund;
    Floats dist_prod;
    Floats dist;
};

inline Position pairings_at(const std::int32_t* species, const double* abund, double p,
                            const double* dist_row) {
    Position at;
    std::memcpy(&at.species, species, sizeof at.species);
    Doubles q;
    std::memcpy(&q, abund, sizeof q);
    Doubles d;
    join(d, HalfDoubles{dist_row[species[0]], dist_row[species[1]]},
         HalfDoubles{dist_row[species[2]], dist_row[species[3]]});
    const Doubles w = q * p;
    at.abund = __builtin_convertvector(w, Floats);
    at.dist_prod = __builtin_convertvector(d * w, Floats);
    at.dist = __builtin_convertvector(d, Floats);
    return at;
}

inline Floats kept(Floats values, Ints mask) {
    return reinterpret_cast<Floats>(reinterpret_cast<Ints>(values) & mask);
}

// Lane-wise sums of a block under a single class: slot 0 keeps only its
// products, and every pairing of two different species goes to class 1.
// Adding +0 to a sum that started at +0 changes none of its bits, so the
// pairings that do not belong to a sum are masked to +0 rather than skipped.
enum OneClassSum {
    same_abund,
    class_abund,
    class_dist_prod,
    class_count,
    class_dist,
    n_one_class
};

void add_block_one_class(const std::int32_t* species, const double* abund, Index length,
                         int si, double p, const double* dist_row, Floats* sums) {
    Floats same = sums[same_abund], in_abund = sums[class_abund],
           in_dist_prod = sums[class_dist_prod], in_count = sums[class_count],
           in_dist = sums[class_dist];
    const Ints own = {si, si, si, si};
    const Ints stand_in = {0, 0, 0, 0};
    const Floats one = {1.0f, 1.0f, 1.0f, 1.0f};
    for (Index j = 0; j < length; ++j) {
        const Position at = pairings_at(species + j * lanes, abund + j * lanes, p, dist_row);
        const Ints is_same = at.species == own;
        const Ints is_different = ~(is_same | (at.species == stand_in));
        same += kept(at.abund, is_same);
        in_abund += kept(at.abund, is_different);
        in_dist_prod += kept(at.dist_prod, is_different);
        in_count += kept(one, is_different);
        in_dist += kept(at.dist, is_different);
    }
    sums[same_abund] = same;
    sums[class_abund] = in_abund;
    sums[class_dist_prod] = in_dist_prod;
    sums[class_count] = in_count;
    sums[class_dist] = in_dist;
}

// Slot sums of the lanes of a block, lane g from slots[g * stride]; the
// stand-in's pairings land in the slot after the last class. Kept out of
// line: inside the pass over the pairs it would run short of registers.
template <class ClassIndex>
__attribute__((noinline)) void add_block(const std::int32_t* species, const double* abund,
                                         Index length, double p, const double* dist_row,
                                         const ClassIndex* class_row, Slot* slots, Index stride) {
    Slot* const lane_slots[lanes] = {slots, slots + stride, slots + 2 * stride, slots + 3 * stride};
    for (Index j = 0; j < length * lanes; j += lanes) {
        // Unrolled, so that each lane's sums are read and written by their
        // own instructions, which the processor can tell apart.
#pragma GCC unroll 4
        for (Index g = 0; g < lanes; ++g) {
            const std::int32_t sj = species[j + g];
            const double q = abund[j + g];
            const double d = dist_row[sj];
            const double w = q * p;
            Doubles terms;
            join(terms, HalfDoubles{w, d * w}, HalfDoubles{1.0, d});
            lane_slots[g][class_row[sj]] += __builtin_convertvector(terms, Slot);
        }
    }
}

// The running sums of the within and between terms of the four indices.
enum Measure { ist, pst, bst, pist, n_measures };
struct IndexSums {
    double within[n_measures] = {0.0, 0.0, 0.0, 0.0};
    double between[n_measures] = {0.0, 0.0, 0.0, 0.0};
};

// Storage of the pass over the pairs of plots, all taken before anything
// is written. Throws std::bad_alloc when it cannot be had.
template <class ClassIndex>
struct PairPass {
    // Slot sums of a chunk of blocks that stay in the nearest cache while
    // every species of the first plot passes over them.
    static constexpr std::size_t chunk_bytes = 32 * 1024;

    const Workspace& ws;
    const Index n_classes;
    const Index stride;  // slots 0..n_classes and the stand-in's
    std::vector<ClassIndex> classes;
    PlotBlocks blocks;
    Index chunk_blocks;
    std::vector<Slot> slots;
    std::vector<PlotTerms> plot;  // [x]: plot x with itself
    std::vector<PairTerms> row;   // [b]: the pair (a, b) of the current first plot a

    explicit PairPass(const Workspace& workspace)
        : ws(workspace),
          n_classes(workspace.n_classes),
          stride(workspace.n_classes + 2),
          classes(class_matrix<ClassIndex>(workspace)),
          blocks(workspace),
          chunk_blocks(std::max<Index>(
              1, static_cast<Index>(chunk_bytes / (sizeof(Slot) * lanes *
                                                   static_cast<std::size_t>(stride))))),
          slots(static_cast<std::size_t>(
              std::min(chunk_blocks, std::max<Index>(blocks.n_blocks(), 1)) * lanes * stride)),
          plot(static_cast<std::size_t>(workspace.n_plots) + 1),
          row(static_cast<std::size_t>(workspace.n_plots) + 1) {}

    const ClassIndex* class_row(Index si) const {
        return classes.data() + si * (ws.n_species + 1);
    }

    // Plot x with itself, where drawing without replacement corrects the
    // pairing of each species with itself.
    PairTerms own_pair(Index x, bool without_replacement) {
        Slot* slot = slots.data();
        std::fill(slot, slot + stride, Slot{});
        const int* list = ws.plot_species[x];
        const double* abund = ws.plot_abund[x];
        const double total = abund[0];
        for (Index i = 1; i <= list[0]; ++i) {
            const int si = list[i];
            const double p = abund[si];
            const double* dist_row = ws.species_dist[si];
            const ClassIndex* classes_of = class_row(si);
            for (Index j = 1; j <= list[0]; ++j) {
                const int sj = list[j];
                double q = abund[sj];
                // The second individual of a species comes from the N - 1
                // left after the first.
                if (without_replacement && i == j) {
                    double t = q * total;
                    t = t - 1.0;
                    const double u = total - 1.0;
                    q = t / u;
                }
                const double d = dist_row[sj];
                const double w = q * p;
                const Slot add = {static_cast<float>(w), static_cast<float>(d * w), 1.0f,
                                  static_cast<float>(d)};
                slot[classes_of[sj]] += add;
            }
        }
        return finish_pair(slot, n_classes, list[0] > 0);
    }

    // The pairs (a, b), b > a, into `row`.
    void pairs_of(Index a) {
        const Index np = ws.n_plots;
        const int* list = ws.plot_species[a];
        const double* abund = ws.plot_abund[a];
        for (Index chunk = a / lanes; chunk < blocks.n_blocks(); chunk += chunk_blocks) {
            const Index chunk_end = std::min(chunk + chunk_blocks, blocks.n_blocks());
            std::fill(slots.begin(), slots.begin() + (chunk_end - chunk) * lanes * stride, Slot{});
            for (Index i = 1; i <= list[0]; ++i) {
                const int si = list[i];
                const double p = abund[si];
                const double* dist_row = ws.species_dist[si];
                for (Index block = chunk; block < chunk_end; ++block) {
                    const std::size_t at = blocks.start[static_cast<std::size_t>(block)] * lanes;
                    Slot* block_slots = slots.data() + (block - chunk) * lanes * stride;
                    if (n_classes == 1) {
                        add_block_one_class(blocks.species.data() + at, blocks.abund.data() + at,
                                            blocks.length(block), si, p, dist_row,
                                            block_slots);
                    } else {
                        add_block(blocks.species.data() + at, blocks.abund.data() + at,
                                  blocks.length(block), p, dist_row, class_row(si), block_slots,
                                  stride);
                    }
                }
            }
            for (Index block = chunk; block < chunk_end; ++block) {
                Slot* block_slots = slots.data() + (block - chunk) * lanes * stride;
                if (n_classes == 1) {
                    spread_one_class(block_slots);
                }
                for (Index g = 0; g < lanes; ++g) {
                    const Index b = block * lanes + g + 1;
                    if (b > a && b <= np) {
                        const bool any_pairing = list[0] > 0 && ws.plot_species[b][0] > 0;
                        row[static_cast<std::size_t>(b)] =
                            finish_pair(block_slots + g * stride, n_classes, any_pairing);
                    }
                }
            }
        }
    }

    // Lane-wise single-class sums of a block, rewritten as each lane's slots.
    void spread_one_class(Slot* block_slots) const {
        Floats sums[n_one_class];
        std::memcpy(sums, block_slots, sizeof sums);
        for (Index g = 0; g < lanes; ++g) {
            block_slots[g * stride] = Slot{sums[same_abund][g], 0.0f, 0.0f, 0.0f};
            block_slots[g * stride + 1] = Slot{sums[class_abund][g], sums[class_dist_prod][g],
                                               sums[class_count][g], sums[class_dist][g]};
        }
    }
};

// The indices of the pairs (a, b), b > a, at their positions, and their terms
// onto the running sums, in increasing b.
void add_indices(Index a, const std::vector<PlotTerms>& plot, const std::vector<PairTerms>& row,
                 Index np, const PartitionOutput& output, IndexSums& sums) {
    double* const pairwise[n_measures] = {output.Ist_pairwise, output.Pst_pairwise,
                                          output.Bst_pairwise, output.PIst_pairwise};
    const PlotTerms& first = plot[static_cast<std::size_t>(a)];
    std::size_t position = static_cast<std::size_t>((a - 1) * np - a * (a - 1) / 2);
    for (Index b = a + 1; b <= np; ++b) {
        const PlotTerms& second = plot[static_cast<std::size_t>(b)];
        const PairTerms& pair = row[static_cast<std::size_t>(b)];
        const double diversity_ab = 1.0 - static_cast<double>(pair.same_share);
        const double mean_dist_ab = pair.mean_dist;
        // The two plots' mean distances are added in single precision.
        const double within[n_measures] = {
            (first.diversity + second.diversity) * 0.5,
            static_cast<double>(first.mean_dist + second.mean_dist) * 0.5,
            (first.distinct_dist + second.distinct_dist) * 0.5,
            static_cast<double>(first.species_dist + second.species_dist) * 0.5,
        };
        const double between[n_measures] = {
            diversity_ab,
            mean_dist_ab,
            mean_dist_ab / diversity_ab,
            static_cast<double>(pair.species_dist),
        };
        for (int m = 0; m < n_measures; ++m) {
            pairwise[m][position] = 1.0 - within[m] / between[m];
            sums.within[m] += within[m];
            sums.between[m] += between[m];
        }
        ++position;
    }
}

// Every plot with itself first, as each pair of plots reads both; then the
// pairs row by row, each row's indices written before the next is formed.
// False when the poll asked to stop.
template <class ClassIndex>
bool partition_pairs(const Workspace& ws, int abund_type, const InterruptPoll& interrupt,
                     const PartitionOutput& output) {
    PairPass<ClassIndex> pass(ws);
    const Index np = ws.n_plots;
    Poller poller(interrupt);
    if (poller.stop(0)) return false;
    std::size_t later_species = 0;  // species lists of the plots after a
    for (Index x = 1; x <= np; ++x) {
        const auto n_x = static_cast<std::size_t>(ws.plot_species[x][0]);
        later_species += n_x;
        pass.plot[static_cast<std::size_t>(x)] = plot_terms(pass.own_pair(x, abund_type == 2));
        if (poller.stop(n_x * n_x)) return false;
    }
    IndexSums sums;
    for (Index a = 1; a < np; ++a) {
        const auto n_a = static_cast<std::size_t>(ws.plot_species[a][0]);
        later_species -= n_a;
        pass.pairs_of(a);
        add_indices(a, pass.plot, pass.row, np, output, sums);
        if (poller.stop(n_a * later_species)) return false;
    }
    double* const global[n_measures] = {output.Ist_global, output.Pst_global, output.Bst_global,
                                        output.PIst_global};
    for (int m = 0; m < n_measures; ++m) {
        *global[m] = 1.0 - sums.within[m] / sums.between[m];
    }
    return true;
}

}  // namespace

PartitionStatus partition(const PartitionInput& input, const PartitionOutput& output) {
    if (input.n_plots < 0) {
        return PartitionStatus::negative_plots;
    }
    if (input.n_species < 0) {
        return PartitionStatus::negative_species;
    }
    if (input.n_bounds < 0) {
        return PartitionStatus::negative_bounds;
    }
    // One more class may be needed after the given bounds.
    if (input.n_bounds == INT_MAX) {
        return PartitionStatus::too_many_bounds;
    }
    Workspace ws(input.n_plots, input.n_species, input.n_bounds);
    if (!prepare(input, ws)) {
        return PartitionStatus::out_of_memory;
    }
    // The narrowest class index that holds the slot after the last class.
    const Index last_slot = static_cast<Index>(ws.n_classes) + 1;
    bool completed = false;
    try {
        if (last_slot <= UINT8_MAX) {
            completed = partition_pairs<std::uint8_t>(ws, input.abund_type, input.interrupt, output);
        } else if (last_slot <= UINT16_MAX) {
            completed = partition_pairs<std::uint16_t>(ws, input.abund_type, input.interrupt, output);
        } else {
            completed = partition_pairs<std::uint32_t>(ws, input.abund_type, input.interrupt, output);
        }
    } catch (const std::bad_alloc&) {
        return PartitionStatus::out_of_memory;
    } catch (const std::length_error&) {
        return PartitionStatus::out_of_memory;
    }
    return completed ? PartitionStatus::ok : PartitionStatus::interrupted;
}

const char* status_message(PartitionStatus status) {
    switch (status) {
        case PartitionStatus::ok:
            return "no error";
        case PartitionStatus::negative_plots:
            return "n_plots must not be negative";
        case PartitionStatus::negative_species:
            return "n_species must not be negative";
        case PartitionStatus::negative_bounds:
            return "n_bounds must not be negative";
        case PartitionStatus::too_many_bounds:
            return "n_bounds must be less than 2147483647";
        case PartitionStatus::out_of_memory:
            return "cannot allocate memory for the working arrays of the diversity partition";
        case PartitionStatus::interrupted:
            return "interrupted";
    }
    return "unknown failure of the diversity partition";
}

}  // namespace phylopart
