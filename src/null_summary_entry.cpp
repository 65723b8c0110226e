// The .Call entries of the running null summaries: a summary lives in an
// external pointer while replicates are added to it, and comes back to R as
// a list of its five vectors to be merged or finished.

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "null_summary.h"

namespace {

const char* const state_names[] = {"n", "mean", "squares", "at_least", "at_most"};

void release(SEXP pointer) {
    delete static_cast<phylopart::NullSummary*>(R_ExternalPtrAddr(pointer));
    R_ClearExternalPtr(pointer);
}

phylopart::NullSummary& summary_of(SEXP pointer) {
    if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrAddr(pointer) == nullptr) {
        Rf_error("the summary must be a live summary of null values");
    }
    return *static_cast<phylopart::NullSummary*>(R_ExternalPtrAddr(pointer));
}

void check_values(SEXP values, std::size_t n, const char* what) {
    if (TYPEOF(values) != REALSXP || static_cast<std::size_t>(XLENGTH(values)) != n) {
        Rf_error("%s must be a double vector of one value per test (%.0f)", what, static_cast<double>(n));
    }
}

}  // namespace

extern "C" SEXP phylopart_summary_new(SEXP observed) {
    if (TYPEOF(observed) != REALSXP) Rf_error("the observed values must be a double vector");
    const double* values = REAL(observed);
    phylopart::NullSummary* summary = nullptr;
    try {
        summary = new phylopart::NullSummary(std::vector<double>(values, values + XLENGTH(observed)));
    } catch (const std::bad_alloc&) {
        summary = nullptr;
    }
    if (summary == nullptr) Rf_error("cannot allocate memory for the summary of null values");
    SEXP pointer = PROTECT(R_MakeExternalPtr(summary, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(pointer, release, TRUE);
    UNPROTECT(1);
    return pointer;
}

// values: a double vector of one value per test, or a list of double
// vectors that hold them in turn (the parts of a replicate as the engine
// gave them, added without being joined first).
extern "C" SEXP phylopart_summary_add(SEXP pointer, SEXP values) {
    phylopart::NullSummary& summary = summary_of(pointer);
    if (TYPEOF(values) == VECSXP) {
        std::size_t total = 0;
        for (R_xlen_t k = 0; k < XLENGTH(values); ++k) {
            SEXP part = VECTOR_ELT(values, k);
            if (TYPEOF(part) != REALSXP) Rf_error("the parts of a replicate's values must be double vectors");
            total += static_cast<std::size_t>(XLENGTH(part));
        }
        if (total != summary.size()) {
            Rf_error("a replicate's values must hold one value per test (%.0f)", static_cast<double>(summary.size()));
        }
        std::size_t first = 0;
        for (R_xlen_t k = 0; k < XLENGTH(values); ++k) {
            SEXP part = VECTOR_ELT(values, k);
            summary.add_part(first, REAL(part), static_cast<std::size_t>(XLENGTH(part)));
            first += static_cast<std::size_t>(XLENGTH(part));
        }
        return R_NilValue;
    }
    check_values(values, summary.size(), "a replicate's values");
    summary.add(REAL(values));
    return R_NilValue;
}

// R's jump out of an error would skip C++ destructors: the copy of the
// other state lives and dies here, and only a status leaves.
static bool merge_state(phylopart::NullSummary& summary, SEXP state) {
    try {
        phylopart::SummaryState other;
        std::vector<double>* parts[] = {&other.count, &other.mean, &other.squares, &other.at_least,
                                        &other.at_most};
        for (int k = 0; k < 5; ++k) {
            const double* v = REAL(VECTOR_ELT(state, k));
            parts[k]->assign(v, v + summary.size());
        }
        summary.merge(other);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

extern "C" SEXP phylopart_summary_merge(SEXP pointer, SEXP state) {
    phylopart::NullSummary& summary = summary_of(pointer);
    if (TYPEOF(state) != VECSXP || XLENGTH(state) != 5) Rf_error("the state must be a list of five vectors");
    for (int k = 0; k < 5; ++k) check_values(VECTOR_ELT(state, k), summary.size(), state_names[k]);
    if (!merge_state(summary, state)) Rf_error("cannot allocate memory for the summary of null values");
    return R_NilValue;
}

// Frees the summary at once: R counts none of its memory, so it would not
// collect it soon.
extern "C" SEXP phylopart_summary_release(SEXP pointer) {
    if (TYPEOF(pointer) != EXTPTRSXP) Rf_error("the summary must be a summary of null values");
    release(pointer);
    return R_NilValue;
}

extern "C" SEXP phylopart_summary_state(SEXP pointer) {
    const phylopart::NullSummary& summary = summary_of(pointer);
    const phylopart::SummaryState& s = summary.state();
    const std::vector<double>* parts[] = {&s.count, &s.mean, &s.squares, &s.at_least, &s.at_most};
    const R_xlen_t n = static_cast<R_xlen_t>(summary.size());
    SEXP state = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
    for (int k = 0; k < 5; ++k) {
        SEXP v = Rf_allocVector(REALSXP, n);
        SET_VECTOR_ELT(state, k, v);
        std::copy(parts[k]->begin(), parts[k]->end(), REAL(v));
        SET_STRING_ELT(names, k, Rf_mkChar(state_names[k]));
    }
    Rf_setAttrib(state, R_NamesSymbol, names);
    UNPROTECT(2);
    return state;
}

// The tie tolerance of each observed value, so that R applies the rule of
// the summaries.
extern "C" SEXP phylopart_tie_tolerance(SEXP observed) {
    if (TYPEOF(observed) != REALSXP) Rf_error("the observed values must be a double vector");
    const R_xlen_t n = XLENGTH(observed);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    for (R_xlen_t k = 0; k < n; ++k) REAL(out)[k] = phylopart::tie_tolerance(REAL(observed)[k]);
    UNPROTECT(1);
    return out;
}
