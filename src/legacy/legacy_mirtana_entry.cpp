// The .C entry for the diversity partition. The core has released all it
// took before it returns, so raising the R error or the interrupt here
// leaks nothing.

#include <R_ext/Error.h>
#include <Rinternals.h>

#include "legacy_mirtana.h"
#include "../r_interrupt.h"

extern "C" void mirtana(int* n_plots, int* n_species, double* abund, double* dist,
                        int* abund_type, int* n_bounds, double* bounds, double* Ist_global,
                        double* Pst_global, double* Bst_global, double* PIst_global,
                        double* Ist_pairwise, double* Pst_pairwise, double* Bst_pairwise,
                        double* PIst_pairwise) {
    phylopart::PartitionInput input;
    input.n_plots = *n_plots;
    input.n_species = *n_species;
    input.abund = abund;
    input.dist = dist;
    input.abund_type = *abund_type;
    input.n_bounds = *n_bounds;
    input.bounds = bounds;
    SEXP token = PROTECT(R_MakeUnwindCont());
    r_interrupt::Listener interrupts(token);
    input.interrupt = interrupts.poll();
    const phylopart::PartitionOutput output{Ist_global,   Pst_global,   Bst_global,
                                            PIst_global,  Ist_pairwise, Pst_pairwise,
                                            Bst_pairwise, PIst_pairwise};
    const phylopart::PartitionStatus status = phylopart::partition(input, output);
    interrupts.deliver_if_interrupted();
    UNPROTECT(1);
    if (status != phylopart::PartitionStatus::ok) {
        Rf_error("%s", phylopart::status_message(status));
    }
}
