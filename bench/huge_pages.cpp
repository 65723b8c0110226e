// Helpers for bench/huge_pages.R, built there with R CMD SHLIB: a result
// vector written once, front to back, as the distance entries write theirs,
// with or without asking the system for huge pages; and a switch that turns
// huge pages off for the whole process, so that the package's entries can be
// timed with and without them as they are.

#include <R.h>
#include <Rinternals.h>

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

extern "C" SEXP bench_fill_fresh(SEXP n_sexp, SEXP advise_sexp) {
    const auto n = static_cast<R_xlen_t>(Rf_asInteger(n_sexp));
    SEXP result = PROTECT(Rf_allocVector(REALSXP, n * n));
    double* values = REAL(result);
    const auto count = static_cast<std::size_t>(n * n);
    if (Rf_asLogical(advise_sexp) == TRUE) {
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto begin = (reinterpret_cast<std::uintptr_t>(values) + page - 1) / page * page;
        const auto end = reinterpret_cast<std::uintptr_t>(values + count) / page * page;
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    for (R_xlen_t i = 0; i < n; ++i) {
        double* row = values + i * n;
        for (R_xlen_t j = 0; j < n; ++j) row[j] = static_cast<double>(i + j);
    }
    UNPROTECT(1);
    return result;
}

extern "C" SEXP bench_disable_huge_pages() {
    return Rf_ScalarLogical(prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0);
}
