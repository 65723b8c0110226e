#include "partition.h"

#include <climits>
#include <cstdint>
#include <initializer_list>

#include "offset_arrays.h"

namespace phylopart {
namespace {

using Index = std::int64_t;

// Working storage of one run, addressed in the routine's own numbering:
// plots, species and classes from 1, index 0 and slot -1 for totals.
// Whatever was obtained is given back, in a fixed order, on every path.
struct Workspace {
    int n_plots;
    int n_species;
    int n_bounds;
    // Relative abundance of each present species, the plain value of an
    // absent one; column 0 the plot total.
    double** plot_abund = nullptr;
    double** species_dist = nullptr;
    // Room for the given bounds and the largest distance after them.
    double* class_bound = nullptr;
    int n_classes = 0;
    // Element 0 of row p the number of species present, then their numbers.
    int** plot_species = nullptr;
    // [first plot][second plot][slot]: slot -1 the total, 0 the pairings of
    // a species with itself, 1..n_classes the distance classes.
    float*** abund_prod = nullptr;
    float*** dist_prod = nullptr;
    float*** pair_count = nullptr;
    float*** dist_sum = nullptr;

    Workspace(int plots, int species, int bounds)
        : n_plots(plots), n_species(species), n_bounds(bounds) {}
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    ~Workspace() {
        free_dmatrix(plot_abund, 0, n_plots, 0, n_species);
        free_dmatrix(species_dist, 0, n_species, 0, n_species);
        free_imatrix(plot_species, 0, n_plots, 0, n_species);
        for (float*** tensor : {abund_prod, dist_prod, pair_count, dist_sum}) {
            free_f3tensor(tensor, 0, n_plots, 0, n_plots, -1, n_classes);
        }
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

bool allocate_accumulators(Workspace& ws) {
    for (float*** Workspace::*tensor : {&Workspace::abund_prod, &Workspace::dist_prod,
                                        &Workspace::pair_count, &Workspace::dist_sum}) {
        ws.*tensor = f3tensor(0, ws.n_plots, 0, ws.n_plots, -1, ws.n_classes);
        if (ws.*tensor == nullptr) {
            return false;
        }
    }
    return true;
}

// The first class whose bound the distance does not exceed. A NaN distance
// or bound ends the search; a distance above every bound, which only the
// part below the diagonal of an asymmetric matrix can hold, stays in the
// last class.
Index distance_class(const double* bound, Index n_classes, double d) {
    Index k = 1;
    while (k < n_classes && d > bound[k]) {
        ++k;
    }
    return k;
}

// Sums, slot by slot, every pairing of a species of plot a with a species of
// plot b, in the order of the two species lists.
void accumulate_pair(const Workspace& ws, int abund_type, Index a, Index b) {
    const Index n_classes = ws.n_classes;
    float* abund_prod = ws.abund_prod[a][b];
    float* dist_prod = ws.dist_prod[a][b];
    float* pair_count = ws.pair_count[a][b];
    float* dist_sum = ws.dist_sum[a][b];
    for (Index s = -1; s <= n_classes; ++s) {
        abund_prod[s] = 0.0f;
        dist_prod[s] = 0.0f;
        pair_count[s] = 0.0f;
        dist_sum[s] = 0.0f;
    }
    const int* list_a = ws.plot_species[a];
    const int* list_b = ws.plot_species[b];
    const double* abund_a = ws.plot_abund[a];
    const double* abund_b = ws.plot_abund[b];
    // Drawing without replacement: the second individual of a species comes
    // from the N - 1 left after the first.
    const bool without_replacement = abund_type == 2 && a == b;
    const double total = abund_a[0];
    for (Index i = 1; i <= list_a[0]; ++i) {
        const int si = list_a[i];
        const double p = abund_a[si];
        for (Index j = 1; j <= list_b[0]; ++j) {
            const int sj = list_b[j];
            double q = abund_b[sj];
            if (without_replacement && i == j) {
                double t = q * total;
                t = t - 1.0;
                const double u = total - 1.0;
                q = t / u;
            }
            Index slot = 0;
            double d = 0.0;
            if (si != sj) {
                d = ws.species_dist[si][sj];
                slot = distance_class(ws.class_bound, n_classes, d);
            }
            const double w = q * p;
            abund_prod[slot] += static_cast<float>(w);
            dist_prod[slot] += static_cast<float>(d * w);
            pair_count[slot] += 1.0f;
            dist_sum[slot] += static_cast<float>(d);
        }
    }
}

// Turns the sums of pair (a, b) into shares and class means and their totals,
// all in single precision. A class that no pairing fell into has no mean and
// adds nothing to a total; a total stays undefined (NaN) only when nothing
// at all could enter it.
void normalise_pair(const Workspace& ws, Index a, Index b) {
    const Index n_classes = ws.n_classes;
    float* abund_prod = ws.abund_prod[a][b];
    float* dist_prod = ws.dist_prod[a][b];
    float* pair_count = ws.pair_count[a][b];
    float* dist_sum = ws.dist_sum[a][b];
    for (Index s = 1; s <= n_classes; ++s) {
        dist_prod[s] = dist_prod[s] / abund_prod[s];
    }
    for (Index s = 1; s <= n_classes; ++s) {
        dist_sum[s] = dist_sum[s] / pair_count[s];
    }
    for (Index s = 0; s <= n_classes; ++s) {
        abund_prod[-1] = abund_prod[-1] + abund_prod[s];
    }
    for (Index s = 1; s <= n_classes; ++s) {
        pair_count[-1] = pair_count[-1] + pair_count[s];
    }
    for (Index s = 0; s <= n_classes; ++s) {
        abund_prod[s] = abund_prod[s] / abund_prod[-1];
    }
    for (Index s = 1; s <= n_classes; ++s) {
        pair_count[s] = pair_count[s] / pair_count[-1];
    }
    // With no pairing at all, or none of two different species, the classes
    // are all empty and summing them as they are yields the NaN that such an
    // undefined mean must be. Otherwise a class's share is 0 exactly when it
    // is empty.
    const float different_pairings = pair_count[-1];
    const bool no_pairing = pair_count[0] == 0.0f && different_pairings == 0.0f;
    for (Index s = 1; s <= n_classes; ++s) {
        const bool filled = different_pairings != 0.0f && pair_count[s] != 0.0f;
        if (filled || no_pairing) {
            dist_prod[-1] = dist_prod[s] * abund_prod[s] + dist_prod[-1];
        }
        if (filled || different_pairings == 0.0f) {
            dist_sum[-1] = dist_sum[s] * pair_count[s] + dist_sum[-1];
        }
    }
}

enum Measure { ist, pst, bst, pist, n_measures };

void write_indices(const Workspace& ws, const PartitionOutput& output) {
    double* const pairwise[n_measures] = {output.Ist_pairwise, output.Pst_pairwise,
                                          output.Bst_pairwise, output.PIst_pairwise};
    double within_sum[n_measures] = {0.0, 0.0, 0.0, 0.0};
    double between_sum[n_measures] = {0.0, 0.0, 0.0, 0.0};
    Index position = 0;
    for (Index a = 1; a < ws.n_plots; ++a) {
        const double diversity_a = 1.0 - static_cast<double>(ws.abund_prod[a][a][0]);
        const float mean_dist_a = ws.dist_prod[a][a][-1];
        const float species_dist_a = ws.dist_sum[a][a][-1];
        const double distinct_dist_a = static_cast<double>(mean_dist_a) / diversity_a;
        for (Index b = a + 1; b <= ws.n_plots; ++b) {
            const double diversity_b = 1.0 - static_cast<double>(ws.abund_prod[b][b][0]);
            const double diversity_ab = 1.0 - static_cast<double>(ws.abund_prod[a][b][0]);
            const float mean_dist_b = ws.dist_prod[b][b][-1];
            const double mean_dist_ab = ws.dist_prod[a][b][-1];
            const float species_dist_b = ws.dist_sum[b][b][-1];
            const double species_dist_ab = ws.dist_sum[a][b][-1];
            // The two plots' mean distances are added in single precision.
            const double within[n_measures] = {
                (diversity_a + diversity_b) * 0.5,
                static_cast<double>(mean_dist_a + mean_dist_b) * 0.5,
                (distinct_dist_a + static_cast<double>(mean_dist_b) / diversity_b) * 0.5,
                static_cast<double>(species_dist_a + species_dist_b) * 0.5,
            };
            const double between[n_measures] = {
                diversity_ab,
                mean_dist_ab,
                mean_dist_ab / diversity_ab,
                species_dist_ab,
            };
            for (int m = 0; m < n_measures; ++m) {
                pairwise[m][position] = 1.0 - within[m] / between[m];
                within_sum[m] += within[m];
                between_sum[m] += between[m];
            }
            ++position;
        }
    }
    double* const global[n_measures] = {output.Ist_global, output.Pst_global, output.Bst_global,
                                        output.PIst_global};
    for (int m = 0; m < n_measures; ++m) {
        *global[m] = 1.0 - within_sum[m] / between_sum[m];
    }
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
    if (!prepare(input, ws) || !allocate_accumulators(ws)) {
        return PartitionStatus::out_of_memory;
    }
    for (Index a = 1; a <= ws.n_plots; ++a) {
        for (Index b = a; b <= ws.n_plots; ++b) {
            accumulate_pair(ws, input.abund_type, a, b);
            normalise_pair(ws, a, b);
        }
    }
    write_indices(ws, output);
    return PartitionStatus::ok;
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
    }
    return "unknown failure of the diversity partition";
}

}  // namespace phylopart
