// The package's .Call entries, called the way R calls them, in an embedded
// R: through `.Call` on the package's own registration table, with
// arguments of every type and length. Each argument is either of the shape
// its parameter expects, with values of any kind (the blocks' sums, tree
// lists and compact tables forged number by number), or anything R can
// hold: NULL, vectors of each type, lists, matrices, call objects and
// symbols, summaries live and released, pointers made elsewhere.
//
// Input layout (see fuzz_input.h for how bytes are read):
//   entry        byte, among the entries below; one in sixteen calls is
//                given one argument too many or too few
//   arguments    per parameter a byte: under 0xC0 a value of the shape the
//                parameter expects, else byte % 12 picks any kind of value
//                (see any_value()); then the value's own bytes
//
// Beyond what the sanitizers catch, every call must keep the entries'
// contract: it returns, or stops with an R error of class
// "phylopart_error" (the tree list entry with its own classes); and no
// argument is ever evaluated: the call objects among them would spring a
// trap.

#include <cstdint>

#include <Rembedded.h>
#define CSTACK_DEFNS
#include <Rinterface.h>
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Rdynload.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"

extern "C" void R_init_phylopart(DllInfo* dll);
extern "C" SEXP phylopart_summary_new(SEXP observed);
extern "C" SEXP phylopart_summary_release(SEXP pointer);

namespace {

// The call objects handed to the entries call fuzz_trap(), an R function
// that sets `trapped` in the global environment.
const char* const trap_code = "fuzz_trap <- function(...) assign(\"trapped\", TRUE, envir = globalenv())";

bool trapped() {
    SEXP flag = Rf_findVarInFrame(R_GlobalEnv, Rf_install("trapped"));
    return TYPEOF(flag) == LGLSXP && XLENGTH(flag) == 1 && LOGICAL(flag)[0] == TRUE;
}

void reset_trap() { Rf_defineVar(Rf_install("trapped"), Rf_ScalarLogical(FALSE), R_GlobalEnv); }

// The shapes of the parameters:
//   X tree list of the cophen entry   E edge matrix (integer, 2 columns)
//   M double matrix                   C community table: matrix or compact list
//   I integer vector                  i one integer
//   D double vector                   d one double
//   l one logical                     s character vector
//   n NULL or one double              T NULL or a tree of parents and children
//   b NULL or two integers            B list of blocks' sums
//   G the engine's named inputs       O names of outputs
//   R a route
//   P summary                         V a replicate's values: doubles or a list of them
//   S summary state                   F path
struct Entry {
    const char* name;
    const char* shapes;
};

const Entry entries[] = {
    {"cophen", "X"},
    {"phylopart_tip_distances", "EDiili"},
    {"phylopart_engine", "GOR"},
    {"phylopart_row_blocks", "ii"},
    {"phylopart_merge_blocks", "Bil"},
    {"phylopart_compact_table", "M"},
    {"phylopart_check_distances", "MIi"},
    {"phylopart_check_table", "Cli"},
    {"phylopart_summary_new", "D"},
    {"phylopart_summary_add", "PV"},
    {"phylopart_summary_merge", "PS"},
    {"phylopart_summary_state", "Pb"},
    {"phylopart_summary_release", "P"},
    {"phylopart_file_kind", "F"},
};
constexpr int n_entries = sizeof entries / sizeof entries[0];

SEXP any_value(FuzzInput& in, int depth);

SEXP integers(FuzzInput& in, std::size_t n) {
    SEXP x = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t v = in.integer();
        INTEGER(x)[k] = v;  // INT_MIN is R's NA
    }
    return x;
}

SEXP doubles(FuzzInput& in, std::size_t n) {
    SEXP x = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
    for (std::size_t k = 0; k < n; ++k) REAL(x)[k] = in.real();
    return x;
}

SEXP logicals(FuzzInput& in, std::size_t n) {
    SEXP x = Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t b = in.byte() % 3;
        LOGICAL(x)[k] = b == 2 ? NA_LOGICAL : b;
    }
    return x;
}

SEXP strings(FuzzInput& in, std::size_t n) {
    static const char* const words[] = {"a", "", "p1", "Abies alba", "/dev/null", "((a:1,b:1):1);"};
    SEXP x = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n)));
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t b = in.byte() % 7;
        SET_STRING_ELT(x, static_cast<R_xlen_t>(k), b == 6 ? NA_STRING : Rf_mkChar(words[b]));
    }
    UNPROTECT(1);
    return x;
}

// R's own attribute setter, so that the dimensions always fit the length:
// no R code can make a matrix whose dimensions do not.
SEXP with_dim(SEXP x, std::size_t rows, std::size_t columns) {
    PROTECT(x);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(rows);
    INTEGER(dim)[1] = static_cast<int>(columns);
    Rf_setAttrib(x, R_DimSymbol, dim);
    UNPROTECT(2);
    return x;
}

SEXP double_matrix(FuzzInput& in) {
    const std::size_t rows = in.count(6), columns = in.count(6);
    return with_dim(doubles(in, rows * columns), rows, columns);
}

SEXP named(SEXP list, const char* const* names) {
    PROTECT(list);
    const R_xlen_t n = XLENGTH(list);
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t k = 0; k < n; ++k) SET_STRING_ELT(labels, k, Rf_mkChar(names[k]));
    Rf_setAttrib(list, R_NamesSymbol, labels);
    UNPROTECT(2);
    return list;
}

// A list of `n` values made by `make`, each bound before the next is made.
template <class Make>
SEXP list_of(std::size_t n, Make make) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(n)));
    for (std::size_t k = 0; k < n; ++k) SET_VECTOR_ELT(list, static_cast<R_xlen_t>(k), make(k));
    UNPROTECT(1);
    return list;
}

SEXP live_summary(FuzzInput& in) {
    SEXP observed = PROTECT(doubles(in, in.count(4)));
    SEXP pointer = phylopart_summary_new(observed);
    UNPROTECT(1);
    return pointer;
}

SEXP released_summary(FuzzInput& in) {
    SEXP pointer = PROTECT(live_summary(in));
    phylopart_summary_release(pointer);
    UNPROTECT(1);
    return pointer;
}

// The address of a routine, as getNativeSymbolInfo() gives R code one.
SEXP foreign_pointer() {
    static int somewhere = 0;
    return R_MakeExternalPtr(&somewhere, R_NilValue, R_NilValue);
}

// A call object that springs the trap when evaluated, alone or inside
// another call, or a symbol.
SEXP code(FuzzInput& in) {
    if (in.byte() % 4 == 0) return Rf_install("fuzz_symbol");
    SEXP call = PROTECT(Rf_lang1(Rf_install("fuzz_trap")));
    if (in.byte() % 2) {
        UNPROTECT(1);
        return call;
    }
    SEXP outer = Rf_lang2(Rf_install("list"), call);
    UNPROTECT(1);
    return outer;
}

// Any value R can hold, by kind: NULL, logical, integer, double,
// character, list, matrix, summary live or released, foreign pointer, code,
// pairlist.
SEXP any_value(FuzzInput& in, int depth) {
    const std::uint8_t kind = in.byte() % 12;
    const std::size_t n = in.count(8);
    switch (kind) {
        case 0: return R_NilValue;
        case 1: return logicals(in, n);
        case 2: return integers(in, n);
        case 3: return doubles(in, n);
        case 4: return strings(in, n);
        case 5: return depth > 2 ? R_NilValue : list_of(n % 5, [&](std::size_t) { return any_value(in, depth + 1); });
        case 6: return double_matrix(in);
        case 7: return live_summary(in);
        case 8: return released_summary(in);
        case 9: return foreign_pointer();
        case 10: return code(in);
        default: {
            SEXP list = PROTECT(any_value(in, depth + 1));
            SEXP pairs = TYPEOF(list) == VECSXP ? Rf_VectorToPairList(list) : list;
            UNPROTECT(1);
            return pairs;
        }
    }
}

// A cophen tree list: the seven elements, some of them missing, renamed or
// of another type.
SEXP cophen_list(FuzzInput& in) {
    static const char* const keys[] = {"ROOT", "MAXNODE", "ENDOFCLADE", "ANC", "DES", "EDGES", "COPHEN", "root"};
    const std::size_t n = 7;
    SEXP list = PROTECT(list_of(n, [&](std::size_t k) -> SEXP {
        const std::uint8_t b = in.byte();
        if (b >= 0xE0) return any_value(in, 1);
        if (k < 3) return integers(in, 1);
        if (k < 5) return integers(in, in.count(12));
        return doubles(in, k == 6 ? in.count(40) : in.count(12));
    }));
    const char* names[n];
    for (std::size_t k = 0; k < n; ++k) names[k] = in.byte() >= 0xF0 ? keys[7] : keys[k];
    named(list, names);
    UNPROTECT(1);
    return list;
}

// A block's sums as the partition entry gives them: first and last rows,
// 12 numbers a row and 8 a later plot, any of them forged.
SEXP block(FuzzInput& in, int n_plots) {
    static const char* const names[] = {"first_row", "last_row", "rows", "plots"};
    const double first = in.byte() < 0xE0 ? static_cast<double>(in.count(static_cast<std::size_t>(n_plots))) : in.real();
    const double last = in.byte() < 0xE0 ? first + static_cast<double>(in.count(3)) : in.real();
    auto size = [&](double rows, int each) {
        const bool fits = rows >= 0 && rows <= 64 && in.byte() < 0xF0;
        return fits ? static_cast<std::size_t>(rows) * static_cast<std::size_t>(each) : in.count(30);
    };
    // Mostly small whole numbers, as counts and sums are.
    auto numbers = [&](std::size_t m) {
        SEXP x = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(m));
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint8_t b = in.byte();
            REAL(x)[k] = b < 0xC0 ? static_cast<double>(b % 8) : in.real();
        }
        return x;
    };
    SEXP list = PROTECT(list_of(4, [&](std::size_t k) -> SEXP {
        if (in.byte() >= 0xF0) return any_value(in, 2);
        switch (k) {
            case 0: return Rf_ScalarReal(first);
            case 1: return Rf_ScalarReal(last);
            case 2: return numbers(size(last - first, 12));
            default: return in.byte() % 2 ? R_NilValue : numbers(size(n_plots - first, 8));
        }
    }));
    named(list, names);
    UNPROTECT(1);
    return list;
}

// The tree of the partition entry: parents, children, lengths, tips.
SEXP partition_tree(FuzzInput& in) {
    const std::size_t n_edges = in.count(10);
    return list_of(4, [&](std::size_t k) -> SEXP {
        if (in.byte() >= 0xF0) return any_value(in, 2);
        if (k < 2) {
            SEXP x = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n_edges));
            for (std::size_t e = 0; e < n_edges; ++e) INTEGER(x)[e] = in.small_count(12);
            return x;
        }
        if (k == 2) return doubles(in, n_edges);
        return Rf_ScalarInteger(in.small_count(12));
    });
}

// A compact table as phylopart_compact_table() makes it, forged.
SEXP compact_table(FuzzInput& in) {
    static const char* const names[] = {"p", "i", "x", "dim"};
    const std::size_t rows = in.count(5), columns = in.count(5);
    const std::size_t n_values = in.count(rows * columns);
    SEXP list = PROTECT(list_of(4, [&](std::size_t k) -> SEXP {
        if (in.byte() >= 0xF0) return any_value(in, 2);
        switch (k) {
            case 0: {
                SEXP p = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(columns + 1));
                for (std::size_t c = 0; c <= columns; ++c) INTEGER(p)[c] = static_cast<int>(n_values * c / (columns ? columns : 1));
                if (in.byte() >= 0xE0) INTEGER(p)[in.count(columns)] = in.integer();
                return p;
            }
            case 1: {
                SEXP i = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n_values));
                for (std::size_t v = 0; v < n_values; ++v) INTEGER(i)[v] = in.small_count(static_cast<int>(rows));
                return i;
            }
            case 2: return doubles(in, n_values);
            default: {
                SEXP dim = Rf_allocVector(INTSXP, 2);
                INTEGER(dim)[0] = in.byte() < 0xE0 ? static_cast<int>(rows) : in.integer();
                INTEGER(dim)[1] = static_cast<int>(columns);
                return dim;
            }
        }
    }));
    named(list, names);
    UNPROTECT(1);
    return list;
}

SEXP shaped_value(FuzzInput& in, char shape);

// The engine's inputs: each field of its shape, of any kind, or left out,
// under its name.
SEXP engine_inputs(FuzzInput& in) {
    static const char* const names[] = {"comm", "dist", "tree", "index", "code", "threads", "max_distance",
                                        "plots", "thread_work", "blocks", "sets", "n_sets", "within", "between"};
    static const char shapes[] = "CMTIiidsnbIiWW";
    constexpr std::size_t n = sizeof names / sizeof names[0];
    const char* kept[n];
    std::size_t n_kept = 0;
    SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t b = in.byte();
        if (b >= 0xF0) continue;
        SET_VECTOR_ELT(list, static_cast<R_xlen_t>(n_kept), b >= 0xE0 ? any_value(in, 1) : shaped_value(in, shapes[k]));
        kept[n_kept++] = names[k];
    }
    SEXP fields = PROTECT(Rf_lengthgets(list, static_cast<R_xlen_t>(n_kept)));
    named(fields, kept);
    UNPROTECT(2);
    return fields;
}

SEXP shaped_value(FuzzInput& in, char shape) {
    switch (shape) {
        case 'X': return cophen_list(in);
        case 'E': {
            const std::size_t rows = in.count(8);
            return with_dim(integers(in, 2 * rows), rows, 2);
        }
        case 'M': return double_matrix(in);
        case 'C': return in.byte() % 2 ? double_matrix(in) : compact_table(in);
        case 'I': return integers(in, in.count(8));
        case 'i': return Rf_ScalarInteger(in.integer());
        case 'D': return doubles(in, in.count(8));
        case 'd': return Rf_ScalarReal(in.real());
        case 'l': return logicals(in, 1);
        case 's': return strings(in, in.count(6));
        case 'n': return in.byte() % 2 ? R_NilValue : Rf_ScalarReal(in.real());
        case 'T': return in.byte() % 2 ? R_NilValue : partition_tree(in);
        case 'G': return engine_inputs(in);
        case 'O': {
            static const char* const outputs[] = {"within", "pairs", "between", "plot_means", "blocks",
                                                  "pair_sets", "ist_pst_only", "global"};
            const std::size_t m = in.count(4);
            SEXP x = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(m)));
            for (std::size_t k = 0; k < m; ++k) SET_STRING_ELT(x, static_cast<R_xlen_t>(k), Rf_mkChar(outputs[in.byte() % 8]));
            UNPROTECT(1);
            return x;
        }
        case 'R': {
            static const char* const routes[] = {"distances", "tree", "terms", "Tree"};
            return Rf_mkString(routes[in.byte() % 4]);
        }
        case 'W': {
            // Terms as a run keeps them: D, M, B, P, of one length.
            static const char* const terms[] = {"D", "M", "B", "P"};
            const std::size_t m = in.count(12);
            return named(list_of(4, [&](std::size_t) { return doubles(in, m); }), terms);
        }
        case 'b': return in.byte() % 2 ? R_NilValue : integers(in, 2);
        case 'B': {
            const int n_plots = static_cast<int>(in.count(6));
            return list_of(in.count(4), [&](std::size_t) { return block(in, n_plots); });
        }
        case 'P': return in.byte() % 4 ? live_summary(in) : released_summary(in);
        case 'V': return in.byte() % 2 ? doubles(in, in.count(6))
                                       : list_of(in.count(3), [&](std::size_t) { return doubles(in, in.count(3)); });
        case 'S': {
            static const char* const names[] = {"n", "mean", "squares", "at_least", "at_most"};
            const std::size_t n = in.count(4);
            return named(list_of(5, [&](std::size_t) { return doubles(in, n); }), names);
        }
        case 'F': {
            static const char* const paths[] = {"/dev/null", "/nonexistent/tree.nwk", ".", "/dev/zero", ""};
            return Rf_mkString(paths[in.byte() % 5]);
        }
        default: return R_NilValue;
    }
}

struct Call {
    SEXP expr;
    SEXP env;
    SEXP condition = R_NilValue;
};

SEXP evaluate(void* data) {
    auto* call = static_cast<Call*>(data);
    return Rf_eval(call->expr, call->env);
}

SEXP caught(SEXP condition, void* data) {
    static_cast<Call*>(data)->condition = condition;
    return R_NilValue;
}

bool inherits(SEXP x, const char* what) {
    SEXP classes = Rf_getAttrib(x, R_ClassSymbol);
    for (R_xlen_t k = 0; TYPEOF(classes) == STRSXP && k < XLENGTH(classes); ++k) {
        if (std::strcmp(CHAR(STRING_ELT(classes, k)), what) == 0) return true;
    }
    return false;
}

[[noreturn]] void fail(const char* what, const char* entry, SEXP condition) {
    const char* message = "";
    if (TYPEOF(condition) == VECSXP && XLENGTH(condition) > 0 && TYPEOF(VECTOR_ELT(condition, 0)) == STRSXP) {
        message = CHAR(STRING_ELT(VECTOR_ELT(condition, 0), 0));
    }
    std::fprintf(stderr, "contract broken: %s in %s (%s)\n", what, entry, message);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("R_HOME", PHYLOPART_R_HOME, 0);
    // The sanitizers and the fuzzer handle the signals; R's stack checks
    // do not know the sanitizers' stacks.
    R_SignalHandlers = 0;
    char* args[] = {const_cast<char*>("R"), const_cast<char*>("--vanilla"), const_cast<char*>("--silent"),
                    const_cast<char*>("--no-echo")};
    Rf_initEmbeddedR(4, args);
    R_CStackLimit = static_cast<uintptr_t>(-1);
    DllInfo* dll = R_getEmbeddingDllInfo();
    R_init_phylopart(dll);
    // The trap must work, or no evaluation would ever be seen.
    ParseStatus status;
    SEXP parsed = PROTECT(R_ParseVector(Rf_mkString(trap_code), 1, &status, R_NilValue));
    Rf_eval(VECTOR_ELT(parsed, 0), R_GlobalEnv);
    reset_trap();
    SEXP probe = PROTECT(Rf_lang1(Rf_install("fuzz_trap")));
    Rf_eval(probe, R_GlobalEnv);
    UNPROTECT(2);
    if (!trapped()) {
        std::fprintf(stderr, "the trap of evaluated arguments does not work\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const Entry& entry = entries[in.byte() % n_entries];
    const std::uint8_t arity = in.byte();
    int n_args = static_cast<int>(std::strlen(entry.shapes));
    const bool forged_arity = arity >= 0xF0;
    if (forged_arity) n_args += arity % 2 ? 1 : -1;

    // The arguments bound to a1, a2, ... in an environment of their own, and
    // the call .Call("entry", a1, a2, ...) evaluated there: each argument
    // reaches the entry as the value it is, as from R code.
    SEXP env = PROTECT(R_NewEnv(R_GlobalEnv, FALSE, 0));
    SEXP expr = PROTECT(Rf_allocVector(LANGSXP, n_args + 2));
    SETCAR(expr, Rf_install(".Call"));
    SEXP cell = CDR(expr);
    SETCAR(cell, Rf_mkString(entry.name));
    for (int k = 0; k < n_args; ++k) {
        cell = CDR(cell);
        const char shape = k < static_cast<int>(std::strlen(entry.shapes)) ? entry.shapes[k] : 'd';
        const std::uint8_t choice = in.byte();
        SEXP value = PROTECT(choice < 0xC0 ? shaped_value(in, shape) : any_value(in, 0));
        char name[16];
        std::snprintf(name, sizeof name, "a%d", k + 1);
        Rf_defineVar(Rf_install(name), value, env);
        UNPROTECT(1);
        SETCAR(cell, Rf_install(name));
    }

    Call call{expr, env};
    reset_trap();
    R_tryCatchError(evaluate, &call, caught, &call);
    if (trapped()) fail("an argument was evaluated", entry.name, call.condition);
    const bool own_classes = std::strcmp(entry.name, "cophen") == 0;
    if (call.condition != R_NilValue && !forged_arity && !own_classes && !inherits(call.condition, "phylopart_error")) {
        fail("an error without the package's class", entry.name, call.condition);
    }
    UNPROTECT(2);
    // Now and then R collects, and finalizes the summaries no one holds.
    if (in.byte() == 0xFF) R_gc();
    return 0;
}
