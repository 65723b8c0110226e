// The step-by-step rendering of the diversity partition that the native tests
// hold as their yardstick, behind the same .C arguments as the package's
// routine, so that the benchmark can time both on the same inputs. Built by
// bench/partition.R with R CMD SHLIB; not part of the package.

#include <cstddef>
#include <vector>

#include "literal_partition.h"

extern "C" void literal_mirtana(int* n_plots, int* n_species, double* abund, double* dist,
                                int* abund_type, int* n_bounds, double* bounds,
                                double* Ist_global, double* Pst_global, double* Bst_global,
                                double* PIst_global, double* Ist_pairwise, double* Pst_pairwise,
                                double* Bst_pairwise, double* PIst_pairwise) {
    const std::size_t np = static_cast<std::size_t>(*n_plots);
    const std::size_t ns = static_cast<std::size_t>(*n_species);
    const std::vector<double> table(abund, abund + np * ns);
    const std::vector<double> distances(dist, dist + ns * ns);
    const std::vector<double> class_bounds(bounds, bounds + *n_bounds);
    const literal::Result result =
        literal::partition(*n_plots, *n_species, table, distances, *abund_type, class_bounds,
                           literal::EmptyClasses::skip);
    double* const global[] = {Ist_global, Pst_global, Bst_global, PIst_global};
    double* const pairwise[] = {Ist_pairwise, Pst_pairwise, Bst_pairwise, PIst_pairwise};
    for (int m = 0; m < 4; ++m) {
        *global[m] = result.global[m];
        const std::vector<double>& values = result.pairwise[m];
        for (std::size_t i = 0; i < values.size(); ++i) {
            pairwise[m][i] = values[i];
        }
    }
}
