// The .Call entry of tip_distances(): checks the types and sizes of what R
// hands over, allocates the result and lets the core write the distances
// straight into it. R's errors and the interrupt are raised only once the
// core has let go of everything it held.

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Error.h>
#include <Rinternals.h>

#include <cstddef>
#include <limits>
#include <new>

#include "cophenetic.h"
#include "entry_error.h"
#include "huge_pages.h"
#include "r_interrupt.h"

namespace {

int positive_int(SEXP x, const char* what) {
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER ||
        INTEGER(x)[0] < 1) {
        phylopart::entry_error("input", "%s must be one positive integer", what);
    }
    return INTEGER(x)[0];
}

}  // namespace

// edge: the integer edge matrix of a tree (ancestors, descendants);
// lengths: one double per edge; n_tips, n_nodes: integers; as_dist: TRUE for
// the lower triangle (the values of a "dist" object), FALSE for the matrix;
// threads: an integer, the most threads the result's first writes may use.
// Returns the bare values: the matrix with its dimensions, the triangle as a
// plain vector.
extern "C" SEXP phylopart_tip_distances(SEXP edge, SEXP lengths, SEXP n_tips_sexp,
                                        SEXP n_nodes_sexp, SEXP as_dist, SEXP threads_sexp) {
    const int n_tips = positive_int(n_tips_sexp, "the number of tips");
    const int threads = positive_int(threads_sexp, "the number of threads");
    const int n_nodes = positive_int(n_nodes_sexp, "the number of internal nodes");
    if (n_nodes > std::numeric_limits<int>::max() - n_tips) {
        phylopart::entry_error("input", "the tree has more nodes than an integer can number");
    }
    const R_xlen_t n_edges = static_cast<R_xlen_t>(n_tips) + n_nodes - 1;
    SEXP dim = Rf_getAttrib(edge, R_DimSymbol);
    if (TYPEOF(edge) != INTSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
        INTEGER(dim)[0] != n_edges || INTEGER(dim)[1] != 2) {
        phylopart::entry_error("input", "the edges must be an integer matrix of two columns and %lld rows",
                 static_cast<long long>(n_edges));
    }
    if (TYPEOF(lengths) != REALSXP || XLENGTH(lengths) != n_edges) {
        phylopart::entry_error("input", "the edge lengths must be a double vector with one value per edge");
    }
    if (TYPEOF(as_dist) != LGLSXP || XLENGTH(as_dist) != 1 || LOGICAL(as_dist)[0] == NA_LOGICAL) {
        phylopart::entry_error("input", "`as_dist` must be TRUE or FALSE");
    }
    const bool lower_triangle = LOGICAL(as_dist)[0] == TRUE;
    const auto n = static_cast<R_xlen_t>(n_tips);

    SEXP result;
    if (lower_triangle) {
        result = PROTECT(Rf_allocVector(REALSXP, n * (n - 1) / 2));
    } else {
        result = PROTECT(Rf_allocMatrix(REALSXP, n_tips, n_tips));
    }
    phylopart::fault_in_result(REAL(result), static_cast<std::size_t>(XLENGTH(result)), threads);

    const int* anc = INTEGER(edge);
    const phylopart::TreeEdges tree{static_cast<std::size_t>(n_tips),
                                    static_cast<std::size_t>(n_nodes), anc, anc + n_edges};
    SEXP token = PROTECT(R_MakeUnwindCont());
    r_interrupt::Listener interrupts(token);
    bool out_of_memory = false;
    phylopart::CopheneticStatus status = phylopart::CopheneticStatus::ok;
    try {
        status = phylopart::tip_distances(
            tree, REAL(lengths),
            lower_triangle ? phylopart::DistanceLayout::lower_triangle
                           : phylopart::DistanceLayout::matrix,
            REAL(result), interrupts.poll());
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    // Out of the handler: the core's storage is released by now.
    interrupts.deliver_if_interrupted();
    if (out_of_memory) phylopart::entry_error("memory", "cannot allocate memory for the tip distances");
    if (status == phylopart::CopheneticStatus::not_a_tree) {
        phylopart::entry_error("input", "the edges do not make a tree rooted at node %d", n_tips + 1);
    }
    UNPROTECT(2);
    return result;
}
