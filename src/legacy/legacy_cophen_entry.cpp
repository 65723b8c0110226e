// The .Call entry for cophenetic distances: turns the tree list into native
// arrays, runs the tree routines and turns every failure into an R condition.
//
// Written on R's API alone. The failures of the list's reading keep the
// class names and messages that callers of the entry match on, those of the
// Rcpp-based entry of earlier versions; the R functions the entry calls are
// those of the base namespace, which no user's definition can shadow.

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "../huge_pages.h"
#include "../r_interrupt.h"
#include "legacy_tree_routines.h"

namespace {

// A failure to read the tree list, reported under its own class name.
class ReadFailure : public std::exception {
public:
    ReadFailure(const char* class_name, const char* message)
        : class_name_(class_name), message_(message) {}
    const char* what() const noexcept override { return message_; }
    const char* class_name() const noexcept { return class_name_; }

private:
    const char* class_name_;
    const char* message_;
};

[[noreturn]] void fail_lookup() {
    throw ReadFailure("Rcpp::index_out_of_bounds", "index out of bounds");
}

[[noreturn]] void fail_conversion(const char* message) {
    throw ReadFailure("Rcpp::not_compatible", message);
}

// Runs as.list() on an argument that is not a list; an R error inside it
// becomes the conversion failure instead of unwinding through this frame.
// The argument goes in quoted: it is a value to convert, and a call object
// or a symbol among the data must never be evaluated.
SEXP call_as_list(void* data) {
    SEXP value = PROTECT(Rf_lang2(Rf_install("quote"), static_cast<SEXP>(data)));
    SEXP call = PROTECT(Rf_lang2(Rf_install("as.list"), value));
    SEXP result = Rf_eval(call, R_BaseNamespace);
    UNPROTECT(2);
    return result;
}

SEXP as_list_failed(SEXP, void* failed) {
    *static_cast<bool*>(failed) = true;
    return R_NilValue;
}

SEXP as_list(SEXP x) {
    if (TYPEOF(x) == VECSXP) return x;
    bool failed = false;
    SEXP result = R_tryCatchError(call_as_list, x, as_list_failed, &failed);
    if (failed) fail_conversion("could not convert using R function : as.list");
    return result;
}

// First element whose name is exactly `key`.
SEXP lookup(SEXP list, const char* key) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (names == R_NilValue) fail_lookup();
    const R_xlen_t n = Rf_xlength(list);
    if (n == 0) fail_lookup();
    const std::size_t key_length = std::strlen(key);
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP name = STRING_ELT(names, i);
        if (static_cast<std::size_t>(LENGTH(name)) == key_length &&
            std::memcmp(CHAR(name), key, key_length) == 0) {
            return VECTOR_ELT(list, i);
        }
    }
    fail_lookup();
}

bool coercible_type(int type) {
    return type == LGLSXP || type == INTSXP || type == REALSXP || type == CPLXSXP ||
           type == RAWSXP;
}

// The element as a vector of `type`, coerced by R's rules when it is of
// another atomic type that R can coerce. A new vector is not protected.
SEXP coerced(SEXP x, SEXPTYPE type) {
    if (!coercible_type(TYPEOF(x))) {
        fail_conversion(type == INTSXP ? "not compatible with INTSXP"
                                       : "not compatible with REALSXP");
    }
    return TYPEOF(x) == static_cast<int>(type) ? x : Rf_coerceVector(x, type);
}

SEXP coerced_scalar(SEXP x) {
    if (Rf_xlength(x) != 1) fail_conversion("expecting a single value");
    return coerced(x, INTSXP);
}

// The R objects of one call, held in one protected list: a lookup or
// conversion that fails throws, and must leave nothing on the protect stack.
enum Kept {
    kept_list,
    kept_root,
    kept_maxnode,
    kept_endofclade,
    kept_anc,
    kept_des,
    kept_edges,
    kept_sorted,  // the second EDGES, which only gives a length
    kept_cophen,
    kept_result,
    n_kept
};

SEXP kept_at(SEXP kept, Kept slot) { return VECTOR_ELT(kept, slot); }

// Everything R-side: the lookups, the coercions, the result's allocation.
// It all happens before any native array exists, so that an R error
// longjumping out of R's API can never skip a destructor.
void read_tree_list(SEXP tree_list, SEXP kept) {
    SET_VECTOR_ELT(kept, kept_list, as_list(tree_list));
    SEXP list = kept_at(kept, kept_list);
    SET_VECTOR_ELT(kept, kept_root, coerced_scalar(lookup(list, "ROOT")));
    SET_VECTOR_ELT(kept, kept_maxnode, coerced_scalar(lookup(list, "MAXNODE")));
    SET_VECTOR_ELT(kept, kept_endofclade, coerced_scalar(lookup(list, "ENDOFCLADE")));
    SET_VECTOR_ELT(kept, kept_anc, coerced(lookup(list, "ANC"), INTSXP));
    SET_VECTOR_ELT(kept, kept_des, coerced(lookup(list, "DES"), INTSXP));
    SET_VECTOR_ELT(kept, kept_edges, coerced(lookup(list, "EDGES"), REALSXP));
    SET_VECTOR_ELT(kept, kept_sorted, coerced(lookup(list, "EDGES"), REALSXP));
    SET_VECTOR_ELT(kept, kept_cophen, coerced(lookup(list, "COPHEN"), REALSXP));

    SET_VECTOR_ELT(kept, kept_result, Rf_allocVector(VECSXP, 1));
    SEXP result = kept_at(kept, kept_result);
    SET_VECTOR_ELT(result, 0, Rf_allocVector(REALSXP, XLENGTH(kept_at(kept, kept_cophen))));
    Rf_setAttrib(result, R_NamesSymbol, Rf_mkString("COPHEN"));
}

std::vector<int> int_values(SEXP x) {
    return std::vector<int>(INTEGER(x), INTEGER(x) + XLENGTH(x));
}

std::vector<double> double_values(SEXP x) {
    return std::vector<double>(REAL(x), REAL(x) + XLENGTH(x));
}

// The native part: copies of the R vectors, the checks and the routines.
// Throws what they throw, and Interrupted when the poll stops the run.
void compute(SEXP kept, const InterruptPoll& poll) {
    SEXP cophen_sexp = kept_at(kept, kept_cophen);
    double* values = REAL(VECTOR_ELT(kept_at(kept, kept_result), 0));
    const int root = INTEGER(kept_at(kept, kept_root))[0];
    const int maxnode = INTEGER(kept_at(kept, kept_maxnode))[0];
    const int endofclade = INTEGER(kept_at(kept, kept_endofclade))[0];
    const auto n_cophen = static_cast<std::size_t>(XLENGTH(cophen_sexp));
    std::vector<int> anc = int_values(kept_at(kept, kept_anc));
    std::vector<int> des = int_values(kept_at(kept, kept_des));
    std::vector<double> edges = double_values(kept_at(kept, kept_edges));
    // The second EDGES only decides the length: its values are cleared.
    std::vector<double> sortededges(static_cast<std::size_t>(XLENGTH(kept_at(kept, kept_sorted))),
                                    0.0);

    const std::string problem =
        tree_list_problem(root, maxnode, endofclade, anc, des, edges.size(), n_cophen);
    if (!problem.empty()) throw std::invalid_argument(problem);

    sortedges(edges, sortededges, des);
    // A plain tree with a zero buffer, the usual case, is computed in place
    // in the result; anything else takes the routines' own way, with their
    // partial sums and failures.
    phylopart::advise_huge_pages(values, n_cophen);
    switch (plain_tree_cophenetic(root, maxnode, endofclade, anc, des, sortededges,
                                  REAL(cophen_sexp), n_cophen, values, poll)) {
        case PlainTreeRun::computed:
            return;
        case PlainTreeRun::interrupted:
            throw Interrupted();
        case PlainTreeRun::not_plain:
            break;
    }
    std::vector<double> vcv = double_values(cophen_sexp);
    std::vector<double> cophenetic = vcv;
    {
        const LiteralRoutinesPoll literal_poll(poll);
        vcv_internal(maxnode, root, endofclade, anc, des, sortededges, vcv);
        vcv_to_cophenetic(root, vcv, cophenetic);
    }
    std::copy(cophenetic.begin(), cophenetic.end(), values);
}

std::string readable_type_name(const std::type_info& type) {
    int status = 0;
    char* decoded = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status != 0 || decoded == nullptr) return type.name();
    std::string name(decoded);
    std::free(decoded);
    return name;
}

// What a failed call reports, copied out of the exception into storage that
// needs no destructor, since raising the R error jumps over this frame.
struct Failure {
    char type[256] = "";
    char message[1024] = "";

    void describe(const char* type_name, const char* what) {
        std::snprintf(type, sizeof type, "%s", type_name);
        std::snprintf(message, sizeof message, "%s", what);
    }
};

enum class Outcome { computed, interrupted, failed, unknown_failure };

// Runs the call; every native array of it is released when this returns.
Outcome run_cophen(SEXP tree_list, SEXP kept, r_interrupt::Listener& interrupts,
                   Failure& failure) {
    try {
        read_tree_list(tree_list, kept);
        compute(kept, interrupts.poll());
        return Outcome::computed;
    } catch (const Interrupted&) {
        return Outcome::interrupted;
    } catch (const ReadFailure& e) {
        failure.describe(e.class_name(), e.what());
        return Outcome::failed;
    } catch (const std::exception& e) {
        failure.describe(readable_type_name(typeid(e)).c_str(), e.what());
        return Outcome::failed;
    } catch (...) {
        return Outcome::unknown_failure;
    }
}

// The innermost R call on the stack when the entry failed. sys.calls() run
// straight from C sees no frames at all, so it is run through evalq(), whose
// own frames are then left out.
SEXP last_call() {
    SEXP sys_calls = PROTECT(Rf_lang1(Rf_install("sys.calls")));
    SEXP expr = PROTECT(Rf_lang3(Rf_install("evalq"), sys_calls, R_BaseNamespace));
    SEXP calls = PROTECT(Rf_eval(expr, R_BaseNamespace));
    SEXP call = R_NilValue;
    for (SEXP cell = calls; cell != R_NilValue; cell = CDR(cell)) {
        if (R_compute_identical(CAR(cell), expr, 16)) break;
        call = CAR(cell);
    }
    UNPROTECT(3);
    return call;
}

// list(message, call, cppstack) with the exception's classes. No native
// stack is recorded, so `cppstack` is NULL, as it always was.
SEXP condition_from(const Failure& failure) {
    SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(condition, 0, Rf_mkString(failure.message));
    SET_VECTOR_ELT(condition, 1, last_call());
    SET_VECTOR_ELT(condition, 2, R_NilValue);

    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
    Rf_setAttrib(condition, R_NamesSymbol, names);

    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(classes, 0, Rf_mkChar(failure.type));
    SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
    SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
    Rf_setAttrib(condition, R_ClassSymbol, classes);
    UNPROTECT(3);
    return condition;
}

}  // namespace

extern "C" SEXP cophen(SEXP tree_list) {
    SEXP kept = PROTECT(Rf_allocVector(VECSXP, n_kept));
    SEXP token = PROTECT(R_MakeUnwindCont());
    r_interrupt::Listener interrupts(token);
    Failure failure;
    const Outcome outcome = run_cophen(tree_list, kept, interrupts, failure);
    // The call's only poll is `interrupts`: an interrupted run ends here.
    interrupts.deliver_if_interrupted();
    if (outcome == Outcome::computed) {
        SEXP result = kept_at(kept, kept_result);
        UNPROTECT(2);
        return result;
    }
    if (outcome != Outcome::failed) Rf_error("C++ exception: unknown reason");
    SEXP condition = PROTECT(condition_from(failure));
    SEXP stop_call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
    Rf_eval(stop_call, R_BaseNamespace);
    UNPROTECT(4);
    return R_NilValue;
}
