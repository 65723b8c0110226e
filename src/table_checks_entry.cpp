// The .Call entry of the table checks: the table as R holds it, a double
// matrix or the column-compressed list(p, i, x, dim) of a sparse matrix
// (0-based offsets and plots), read in place.

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Error.h>
#include <Rinternals.h>

#include <new>

#include "entry_error.h"
#include "r_interrupt.h"
#include "table_checks.h"

namespace {

// Turns an R object into the view that the check reads and hands the results back as a named list.
// The view points into the R vectors without copying them, so a compact table has its shape,
// offsets and plots tested first, because they serve as array positions later. The entry then
// allocates its result vectors, runs the check into C++ vectors, copies these over, and deals with
// interrupts and failures only once the C++ vectors are gone.
phylopart::TableView table_view(SEXP comm) {
    phylopart::TableView t;
    if (TYPEOF(comm) == REALSXP) {
        SEXP dim = Rf_getAttrib(comm, R_DimSymbol);
        if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) phylopart::entry_error("input", "the community table must be a double matrix");
        t.rows = static_cast<std::size_t>(INTEGER(dim)[0]);
        t.columns = static_cast<std::size_t>(INTEGER(dim)[1]);
        t.dense = REAL(comm);
        return t;
    }
    if (TYPEOF(comm) != VECSXP || XLENGTH(comm) != 4) {
        phylopart::entry_error("input", "the community table must be a double matrix or a list of p, i, x and dim");
    }
    SEXP p = VECTOR_ELT(comm, 0), i = VECTOR_ELT(comm, 1), x = VECTOR_ELT(comm, 2), dim = VECTOR_ELT(comm, 3);
    // The order matters: types and the length of dim are tested before its elements are read. The
    // offsets must number one more than the species, so offsets[0] exists even with no species;
    // the sum is taken in R_xlen_t so that it cannot overflow an int.
    if (TYPEOF(p) != INTSXP || TYPEOF(i) != INTSXP || TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP ||
        XLENGTH(dim) != 2 || INTEGER(dim)[0] < 0 || INTEGER(dim)[1] < 0 ||
        XLENGTH(p) != static_cast<R_xlen_t>(INTEGER(dim)[1]) + 1 || XLENGTH(i) != XLENGTH(x)) {
        phylopart::entry_error("input", "a compact community table must hold integer offsets and plots, double values and its dimensions");
    }
    t.rows = static_cast<std::size_t>(INTEGER(dim)[0]);
    t.columns = static_cast<std::size_t>(INTEGER(dim)[1]);
    const int* offsets = INTEGER(p);
    const int* plots = INTEGER(i);
    if (offsets[0] != 0 || offsets[t.columns] != XLENGTH(i)) {
        phylopart::entry_error("input", "the offsets of a compact community table must run from 0 to its number of values");
    }
    // With both ends fixed above, offsets that never decrease keep each species' range inside the
    // values. Offsets 0, 2, 2, 5 give species 0 the values 0 and 1, species 1 none, and species 2
    // the values 2 to 4.
    for (std::size_t c = 0; c < t.columns; ++c) {
        if (offsets[c + 1] < offsets[c]) phylopart::entry_error("input", "the offsets of a compact community table must not decrease");
    }
    for (R_xlen_t k = 0; k < XLENGTH(i); ++k) {
        // The sign is tested before the cast, which would turn a negative plot into a huge one. NA
        // is the smallest int in R, so it is refused here too.
        if (plots[k] < 0 || static_cast<std::size_t>(plots[k]) >= t.rows) {
            phylopart::entry_error("input", "the plots of a compact community table must lie in 0..%d", static_cast<int>(t.rows) - 1);
        }
    }
    // Setting column_begin is what marks the view as compressed; dense stays null.
    t.column_begin = offsets;
    t.value_plot = plots;
    t.value = REAL(x);
    return t;
}

}  // namespace

// list(faults, totals, richness, held, presences): the fault bits of each
// plot (a raw vector: 1 missing, 2 infinite, 4 negative, 8 fractional),
// its total and richness, whether each species holds a value, and whether
// every value is 0 or 1.
extern "C" SEXP phylopart_check_table(SEXP comm, SEXP whole, SEXP threads) {
    const phylopart::TableView table = table_view(comm);
    if (TYPEOF(whole) != LGLSXP || XLENGTH(whole) != 1 || LOGICAL(whole)[0] == NA_LOGICAL) {
        phylopart::entry_error("input", "`whole` must be TRUE or FALSE");
    }
    // An NA count is negative as an int and fails this test as well.
    if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1) {
        phylopart::entry_error("input", "the number of threads must be one positive integer");
    }
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP faults = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(table.rows)));
    SEXP richness = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(table.rows)));
    SEXP held = PROTECT(Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(table.columns)));
    SEXP totals = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(table.rows)));
    SEXP token = PROTECT(R_MakeUnwindCont());
    r_interrupt::Listener interrupts(token);
    const InterruptPoll poll = interrupts.poll();
    bool done = false, out_of_memory = false;
    bool presences = false;
    {
        // Lives in its own block so that its vectors are freed before the error calls below, which
        // do not return here.
        phylopart::TableCheck check;
        try {
            done = phylopart::check_table(table, LOGICAL(whole)[0], INTEGER(threads)[0], poll, check);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        if (done) {
            for (std::size_t r = 0; r < table.rows; ++r) {
                RAW(faults)[r] = check.plot_faults[r];
                INTEGER(richness)[r] = check.richness[r];
                REAL(totals)[r] = check.totals[r];
            }
            for (std::size_t c = 0; c < table.columns; ++c) LOGICAL(held)[c] = check.held[c] != 0;
            presences = check.presences;
        }
    }
    interrupts.deliver_if_interrupted();
    if (out_of_memory || !done) phylopart::entry_error("memory", "cannot allocate memory for the checks of the community table");
    SET_VECTOR_ELT(result, 0, faults);
    SET_VECTOR_ELT(result, 1, totals);
    SET_VECTOR_ELT(result, 2, richness);
    SET_VECTOR_ELT(result, 3, held);
    SET_VECTOR_ELT(result, 4, Rf_ScalarLogical(presences));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
    const char* const labels[] = {"faults", "totals", "richness", "held", "presences"};
    for (int k = 0; k < 5; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(7);
    return result;
}
