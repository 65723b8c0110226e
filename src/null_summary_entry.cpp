// The .Call entries of the running null summaries: a summary lives in an
// external pointer while replicates are added to it, and comes back to R as
// a list of its five vectors to be merged or finished. The pointer is
// tagged and its summary marked, and both are checked before every use, so
// that another package's pointer, or one released, is refused rather than
// read.

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "entry_error.h"
#include "null_summary.h"

namespace {

const char* const state_names[] = {"n", "mean", "squares", "at_least", "at_most"};

constexpr std::uint64_t live_mark = 0x70687970'6e756c6cULL;

// The summary behind a pointer, marked: a pointer that bears the tag but
// not a summary made here is refused too. A released pointer holds no
// address at all.
struct HeldSummary {
    std::uint64_t mark = live_mark;
    phylopart::NullSummary summary;

    explicit HeldSummary(std::vector<double> observed) : summary(std::move(observed)) {}
};

SEXP summary_tag() { return Rf_install("phylopart_null_summary"); }

// The summary, or null when `pointer` is not a live one of ours.
HeldSummary* held(SEXP pointer) {
    if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrTag(pointer) != summary_tag()) return nullptr;
    auto* h = static_cast<HeldSummary*>(R_ExternalPtrAddr(pointer));
    return h != nullptr && h->mark == live_mark ? h : nullptr;
}

// The finalizer: R calls it only on pointers made here.
void release(SEXP pointer) {
    delete held(pointer);
    R_ClearExternalPtr(pointer);
}

phylopart::NullSummary& summary_of(SEXP pointer) {
    HeldSummary* h = held(pointer);
    if (h == nullptr) {
        const char* what = TYPEOF(pointer) != EXTPTRSXP ? "another kind of object"
                           : R_ExternalPtrTag(pointer) != summary_tag() ? "a pointer made elsewhere"
                                                                        : "one released, or restored from a saved session";
        phylopart::entry_error("input", "the summary must be a live summary of null values, not %s", what);
    }
    return h->summary;
}

void check_values(SEXP values, std::size_t n, const char* what) {
    if (TYPEOF(values) != REALSXP || static_cast<std::size_t>(XLENGTH(values)) != n) {
        phylopart::entry_error("input", "%s must be a double vector of one value per test (%.0f)", what,
                               static_cast<double>(n));
    }
}

}  // namespace

extern "C" SEXP phylopart_summary_new(SEXP observed) {
    if (TYPEOF(observed) != REALSXP) phylopart::entry_error("input", "the observed values must be a double vector");
    // The pointer first, so that the summary is never without its owner.
    SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, summary_tag(), R_NilValue));
    R_RegisterCFinalizerEx(pointer, release, TRUE);
    const double* values = REAL(observed);
    HeldSummary* summary = nullptr;
    try {
        summary = new HeldSummary(std::vector<double>(values, values + XLENGTH(observed)));
    } catch (const std::bad_alloc&) {
        summary = nullptr;
    }
    if (summary == nullptr) phylopart::entry_error("memory", "cannot allocate memory for the summary of null values");
    R_SetExternalPtrAddr(pointer, summary);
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
            if (TYPEOF(part) != REALSXP) phylopart::entry_error("input", "the parts of a replicate's values must be double vectors");
            total += static_cast<std::size_t>(XLENGTH(part));
        }
        if (total != summary.size()) {
            phylopart::entry_error("input", "a replicate's values must hold one value per test (%.0f)", static_cast<double>(summary.size()));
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

// state: a summary's state as state() gives it, or a live summary of the
// same tests (a block run in the session), merged without passing through
// R.
extern "C" SEXP phylopart_summary_merge(SEXP pointer, SEXP state) {
    phylopart::NullSummary& summary = summary_of(pointer);
    if (TYPEOF(state) == EXTPTRSXP) {
        const phylopart::NullSummary& other = summary_of(state);
        if (&other == &summary || other.size() != summary.size()) {
            phylopart::entry_error("input", "the summary merged must be another summary of the same %.0f tests",
                                   static_cast<double>(summary.size()));
        }
        summary.merge(other.state());
        return R_NilValue;
    }
    if (TYPEOF(state) != VECSXP || XLENGTH(state) != 5) phylopart::entry_error("input", "the state must be a list of five vectors");
    for (int k = 0; k < 5; ++k) check_values(VECTOR_ELT(state, k), summary.size(), state_names[k]);
    if (!merge_state(summary, state)) phylopart::entry_error("memory", "cannot allocate memory for the summary of null values");
    return R_NilValue;
}

// Frees the summary at once: R counts none of its memory, so it would not
// collect it soon.
extern "C" SEXP phylopart_summary_release(SEXP pointer) {
    summary_of(pointer);
    release(pointer);
    return R_NilValue;
}

// range: NULL for the whole state, or the first test (0-based) and the
// number of tests of a part of it, so that R can form the tests of a large
// summary part by part.
extern "C" SEXP phylopart_summary_state(SEXP pointer, SEXP range) {
    const phylopart::NullSummary& summary = summary_of(pointer);
    std::size_t first = 0;
    std::size_t n = summary.size();
    if (range != R_NilValue) {
        if (TYPEOF(range) != INTSXP || XLENGTH(range) != 2 || INTEGER(range)[0] == NA_INTEGER ||
            INTEGER(range)[1] == NA_INTEGER || INTEGER(range)[0] < 0 || INTEGER(range)[1] < 0 ||
            static_cast<std::size_t>(INTEGER(range)[0]) + static_cast<std::size_t>(INTEGER(range)[1]) > n) {
            phylopart::entry_error("input", "the range must be NULL or two integers, a first test and a count "
                                   "within the summary's %.0f tests", static_cast<double>(n));
        }
        first = static_cast<std::size_t>(INTEGER(range)[0]);
        n = static_cast<std::size_t>(INTEGER(range)[1]);
    }
    const phylopart::SummaryState& s = summary.state();
    const std::vector<double>* parts[] = {&s.count, &s.mean, &s.squares, &s.at_least, &s.at_most};
    SEXP state = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
    for (int k = 0; k < 5; ++k) {
        SEXP v = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
        SET_VECTOR_ELT(state, k, v);
        std::copy(parts[k]->begin() + static_cast<std::ptrdiff_t>(first),
                  parts[k]->begin() + static_cast<std::ptrdiff_t>(first + n), REAL(v));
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
