// The .Call entries of the tips test's moments: the plots' values as the
// column-compressed list(p, i, x, dim) of the table's values other than 0
// (0-based offsets and plots), checked by the R caller.

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include "entry_error.h"
#include "moments.h"

namespace {

phylopart::SpeciesColumns species_columns(SEXP z) {
    if (TYPEOF(z) != VECSXP || XLENGTH(z) != 4) phylopart::entry_error("input", "the plots' values must be a list of p, i, x and dim");
    SEXP p = VECTOR_ELT(z, 0), i = VECTOR_ELT(z, 1), x = VECTOR_ELT(z, 2), dim = VECTOR_ELT(z, 3);
    if (TYPEOF(p) != INTSXP || TYPEOF(i) != INTSXP || TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP ||
        XLENGTH(dim) != 2 || XLENGTH(p) != static_cast<R_xlen_t>(INTEGER(dim)[1]) + 1 || XLENGTH(i) != XLENGTH(x)) {
        phylopart::entry_error("input", "the plots' values must hold integer offsets and plots, double values and their dimensions");
    }
    phylopart::SpeciesColumns columns;
    columns.plots = static_cast<std::size_t>(INTEGER(dim)[0]);
    columns.species = static_cast<std::size_t>(INTEGER(dim)[1]);
    columns.begin = INTEGER(p);
    columns.plot = INTEGER(i);
    columns.value = REAL(x);
    return columns;
}

}  // namespace

extern "C" SEXP phylopart_pool_spread(SEXP dist, SEXP index) {
    const std::size_t n = static_cast<std::size_t>(Rf_nrows(dist));
    const bool all = Rf_isNull(index);
    const phylopart::PoolSpread spread =
        phylopart::pool_spread(REAL(dist), n, all ? nullptr : INTEGER(index),
                               all ? 0 : static_cast<std::size_t>(XLENGTH(index)));
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
    REAL(out)[0] = spread.mean;
    REAL(out)[1] = spread.squares;
    REAL(out)[2] = spread.row_squares;
    UNPROTECT(1);
    return out;
}

extern "C" SEXP phylopart_plot_products(SEXP z, SEXP count) {
    const phylopart::SpeciesColumns columns = species_columns(z);
    const int n = Rf_asInteger(count);
    const R_xlen_t k = static_cast<R_xlen_t>(columns.plots);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, k * k * n));
    phylopart::plot_products(columns, n, REAL(out));
    UNPROTECT(1);
    return out;
}

// One row of sums per core: column f of `diagonal` (plots x cores), with
// the full part `full` where `with_full[f]`, or the arrow of plot
// arrow_plot[f] (from 0; -1 for none) in column f of `arrow`.
extern "C" SEXP phylopart_form_sums(SEXP z, SEXP plot_sums, SEXP diagonal, SEXP full, SEXP with_full,
                                    SEXP arrow_plot, SEXP arrow) {
    const phylopart::SpeciesColumns columns = species_columns(z);
    const R_xlen_t k = static_cast<R_xlen_t>(columns.plots);
    const R_xlen_t cores = XLENGTH(with_full);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(cores), 3));
    double* values = REAL(out);
    for (R_xlen_t f = 0; f < cores; ++f) {
        phylopart::FormCore core;
        core.diagonal = REAL(diagonal) + f * k;
        if (LOGICAL(with_full)[f]) core.full = REAL(full);
        core.arrow_plot = INTEGER(arrow_plot)[f];
        if (core.arrow_plot >= 0) core.arrow = REAL(arrow) + f * k;
        const phylopart::FormSums sums = phylopart::form_sums(columns, REAL(plot_sums), core);
        values[f] = sums.sum;
        values[f + cores] = sums.row_squares;
        values[f + 2 * cores] = sums.diagonal_squares;
    }
    UNPROTECT(1);
    return out;
}

// One row of sums for each of W, B and W + B: sum, row squares, diagonal
// squares and the trace of the core's square with the Gram matrix.
extern "C" SEXP phylopart_global_sums(SEXP z, SEXP plot_sums, SEXP weights, SEXP presence_pairs, SEXP constant) {
    const phylopart::SpeciesColumns columns = species_columns(z);
    const R_xlen_t k = static_cast<R_xlen_t>(columns.plots);
    if (TYPEOF(plot_sums) != REALSXP || XLENGTH(plot_sums) != k || TYPEOF(weights) != REALSXP || XLENGTH(weights) != k) {
        phylopart::entry_error("input", "the plots' sums and weights must be doubles, one a plot");
    }
    const phylopart::GlobalSums sums = phylopart::global_sums(columns, REAL(plot_sums), REAL(weights),
                                                              Rf_asLogical(presence_pairs) == TRUE, Rf_asReal(constant));
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 3, 4));
    double* values = REAL(out);
    for (int f = 0; f < 3; ++f) {
        values[f] = sums.forms[f].sum;
        values[f + 3] = sums.forms[f].row_squares;
        values[f + 6] = sums.forms[f].diagonal_squares;
        values[f + 9] = sums.traces[f];
    }
    UNPROTECT(1);
    return out;
}
