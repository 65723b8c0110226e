// Partitioning of diversity among plots: four differentiation indices of the
// form 1 - within / between, for every pair of plots and over all plots.
//
//   Ist   species identity, abundance-weighted (Simpson diversity);
//   Pst   mean distance between two individuals, the same species counting
//         as distance 0 (Rao's quadratic entropy), abundance-weighted;
//   Bst   mean distance between two individuals of different species;
//   PIst  mean distance between the distinct species present.
//
// Species pairings are summed by distance class in single precision, and
// every step keeps a fixed order of floating-point operations, so results
// are reproducible to the bit.

#ifndef PHYLOPART_LEGACY_MIRTANA_H
#define PHYLOPART_LEGACY_MIRTANA_H

#include "../interrupt_poll.h"

namespace phylopart {

enum class PartitionStatus {
    ok,
    negative_plots,
    negative_species,
    negative_bounds,
    too_many_bounds,
    out_of_memory,
    interrupted,
};

struct PartitionInput {
    int n_plots = 0;
    int n_species = 0;
    // Value of species s in plot p (both from 1) at (p - 1) * n_species + (s - 1);
    // any value other than +0 or -0, NaN included, marks the species present.
    const double* abund = nullptr;
    // Distance between species i and j at (i - 1) + (j - 1) * n_species
    // (column-major); a pairing reads the species of the first plot as row.
    const double* dist = nullptr;
    // 2 draws the two individuals of a plot without replacement (values
    // taken as counts); any other value draws with replacement.
    int abund_type = 0;
    int n_bounds = 0;
    // Upper bounds of the distance classes; the largest distance closes a
    // last class when it exceeds the last bound.
    const double* bounds = nullptr;
    // Asked about every `interrupt.every` species pairings.
    InterruptPoll interrupt;
};

// Each pairwise vector holds n_plots * (n_plots - 1) / 2 values: pair (a, b),
// a < b, at the position of the strict upper triangle read row by row. With
// fewer than two plots the globals are NaN and no pairwise value is written.
struct PartitionOutput {
    double* Ist_global = nullptr;
    double* Pst_global = nullptr;
    double* Bst_global = nullptr;
    double* PIst_global = nullptr;
    double* Ist_pairwise = nullptr;
    double* Pst_pairwise = nullptr;
    double* Bst_pairwise = nullptr;
    double* PIst_pairwise = nullptr;
};

// Runs the partition. Anything but `ok` means that no storage is held and,
// but for `interrupted`, that nothing was written; the counts are checked
// before anything is allocated.
PartitionStatus partition(const PartitionInput& input, const PartitionOutput& output);

// What went wrong, in the terms of the routine's arguments.
const char* status_message(PartitionStatus status);

}  // namespace phylopart

#endif
