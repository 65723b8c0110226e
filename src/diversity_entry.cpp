// The .Call entries of the double-precision diversity partition: the engine
// (one entry, its outputs by name), the merge of row blocks, the compact
// table and the check of the distances. They check the types and lengths of
// what R hands over, make every R object of the result before the core runs
// on R's own vectors (nothing that is only read is copied), and turn its
// status into an R error or the interrupt once the core has let go of all it
// held: no R call that may jump meets native storage.

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Error.h>
#include <R_ext/Memory.h>
#include <R_ext/Rallocators.h>
#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "diversity.h"
#include "entry_error.h"
#include "r_interrupt.h"

namespace {

using phylopart::entry_error;

struct Matrix {
    const double* values;
    std::size_t rows, columns;
};

Matrix double_matrix(SEXP x, const char* what) {
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
        entry_error("input", "%s must be a double matrix", what);
    }
    return {REAL(x), static_cast<std::size_t>(INTEGER(dim)[0]),
            static_cast<std::size_t>(INTEGER(dim)[1])};
}

int scalar_int(SEXP x, const char* what) {
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER) {
        entry_error("input", "%s must be one integer", what);
    }
    return INTEGER(x)[0];
}

// Checks that the 1-based species index of R names rows of a square n_dist
// matrix; R errors are raised here, before any native storage exists.
void check_species_index(SEXP index, std::size_t n_species, std::size_t n_dist) {
    if (TYPEOF(index) != INTSXP || static_cast<std::size_t>(XLENGTH(index)) != n_species) {
        entry_error("input", "the species index must be an integer vector with one value per species");
    }
    const int* values = INTEGER(index);
    for (std::size_t s = 0; s < n_species; ++s) {
        if (values[s] == NA_INTEGER || values[s] < 1 || static_cast<std::size_t>(values[s]) > n_dist) {
            entry_error("input", "the species index must lie in 1..%d", static_cast<int>(n_dist));
        }
    }
}

// The checked index as 0-based rows.
std::vector<int> species_rows(SEXP index) {
    const int* values = INTEGER(index);
    std::vector<int> rows(values, values + XLENGTH(index));
    for (int& r : rows) --r;
    return rows;
}

// R's jump out of an error or interrupt would skip C++ destructors, so the
// entries raise them only after the native work, and all it held, is gone.
void deliver(phylopart::DiversityStatus status, const r_interrupt::Listener& interrupts) {
    interrupts.deliver_if_interrupted();
    if (status != phylopart::DiversityStatus::ok) {
        entry_error("memory", "cannot allocate memory for the diversity partition");
    }
}

Matrix square_distances(SEXP dist) {
    const Matrix d = double_matrix(dist, "the distances");
    if (d.rows != d.columns) entry_error("input", "the distances must be a square matrix");
    return d;
}

const char* const index_names[] = {"Ist", "Pst", "Bst", "PIst"};
const char* const term_names[] = {"D", "M", "B", "P"};

bool flag(SEXP x, const char* what) {
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
        entry_error("input", "%s must be TRUE or FALSE", what);
    }
    return LOGICAL(x)[0];
}

SEXP named_list(SEXP values, const char* const* names, int n) {
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k) SET_STRING_ELT(labels, k, Rf_mkChar(names[k]));
    Rf_setAttrib(values, R_NamesSymbol, labels);
    UNPROTECT(1);
    return values;
}

// Large pairs' outputs (eight vectors of 8 bytes a pair at most) are R
// vectors whose storage R takes from this allocator, not from its heap: a
// vector of R's heap that does not fit under the collector's trigger has R
// collect first, which a call with the pairs of 2000 plots met at every
// run, in the middle of the call and whatever the garbage. The storage is
// malloc's, each vector's R's from the moment it is made (so an R jump
// leaves nothing behind), and malloc reuses what earlier outputs freed. It
// is not asked for as huge pages: with them the whole call on 2000 plots
// ran at 0.07 s or 0.25 to 0.30 s, in turns, against 0.11 s every time
// without (bench/RESULTS.md, "Pairwise outputs").
//
// R does not count this storage toward its trigger, so the allocator
// counts it: when the outputs that R has not yet freed would pass a level
// (256 MB, or what was held after the last collection asked for and the
// new outputs), R is asked for a collection before the new ones are made,
// so that the outputs of a loop of runs, garbage at once, never pile up (a
// loop that keeps the last run's outputs peaks at two runs' outputs, as on
// R's heap). Outputs below 64 MB stay on R's heap, whose trigger they meet
// rarely and whose collector then takes the garbage of a loop of small
// runs (a test's replicates) as it goes.
namespace pair_storage {

std::size_t held = 0;
std::size_t collect_at = std::size_t{256} << 20;
constexpr double least = 64.0 * (1 << 20);

struct alignas(16) Header {
    std::size_t size;
};

void* take(R_allocator_t*, std::size_t size) {
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    held += size;
    return header + 1;
}

void give_back(R_allocator_t*, void* block) {
    Header* header = static_cast<Header*>(block) - 1;
    held -= header->size;
    std::free(header);
}

R_allocator_t allocator = {take, give_back, nullptr, nullptr};

// The allocator for outputs of `bytes` in all, once there is room for
// them below the level; null for R's heap.
R_allocator_t* for_outputs(double bytes) {
    if (bytes < least) return nullptr;
    if (static_cast<double>(held) + bytes > static_cast<double>(collect_at)) {
        R_gc();
        collect_at = std::max(std::size_t{256} << 20, held + static_cast<std::size_t>(std::min(bytes, 1e18)));
    }
    return &allocator;
}

}  // namespace pair_storage

// A "dist" object of n_pairs values over the plots labelled `plots`.
SEXP new_dist(R_xlen_t n_pairs, int n_plots, SEXP plots, const char* method, R_allocator_t* storage) {
    SEXP d = PROTECT(Rf_allocVector3(REALSXP, n_pairs, storage));
    Rf_setAttrib(d, Rf_install("Size"), Rf_ScalarInteger(n_plots));
    Rf_setAttrib(d, Rf_install("Labels"), plots);
    Rf_setAttrib(d, Rf_install("Diag"), Rf_ScalarLogical(FALSE));
    Rf_setAttrib(d, Rf_install("Upper"), Rf_ScalarLogical(FALSE));
    Rf_setAttrib(d, Rf_install("method"), Rf_mkString(method));
    Rf_setAttrib(d, R_ClassSymbol, Rf_mkString("dist"));
    UNPROTECT(1);
    return d;
}

// Each plot's mean indices as R will hold them, the output pointed at
// them; NULL without them.
SEXP new_plot_means(bool with_means, int n_plots, phylopart::DiversityOutput& output) {
    if (!with_means) return R_NilValue;
    SEXP means = PROTECT(Rf_allocVector(VECSXP, 4));
    for (int k = 0; k < 4; ++k) {
        SET_VECTOR_ELT(means, k, Rf_allocVector(REALSXP, n_plots));
        output.plot_means[k] = REAL(VECTOR_ELT(means, k));
    }
    named_list(means, index_names, 4);
    UNPROTECT(1);
    return means;
}

// The global indices and their pair counts, named, into two vectors of 4.
void write_globals(const phylopart::DiversityOutput& output, SEXP global, SEXP counts) {
    for (int k = 0; k < 4; ++k) {
        REAL(global)[k] = output.global[k];
        REAL(counts)[k] = static_cast<double>(output.n_pairs[k]);
    }
    named_list(global, index_names, 4);
    named_list(counts, index_names, 4);
}

// A tree in place of the distances: the edges (1-based, ape's numbering:
// tips 1..n_tips, then the nodes, in any order) as 0-based parents and
// children in postorder, each edge after the edges below its child, with
// their lengths; checked so that the engine can trust them: one root,
// every other node the child of one edge and reached from the root, tips
// without children. Its storage is R's (R_alloc), so that an error here
// leaves nothing behind.
struct TreeEdges {
    int* parent = nullptr;
    int* child = nullptr;
    double* length = nullptr;
    std::size_t n_edges = 0, n_tips = 0, n_nodes = 0;
};

template <class T>
T* r_array(std::size_t n) {
    return reinterpret_cast<T*>(R_alloc(n + 1, sizeof(T)));
}

void tree_edges(SEXP tree, TreeEdges& edges) {
    if (TYPEOF(tree) != VECSXP || XLENGTH(tree) != 4) {
        entry_error("input", "the tree must be a list of parents, children, lengths and the number of tips");
    }
    SEXP parent = VECTOR_ELT(tree, 0), child = VECTOR_ELT(tree, 1), length = VECTOR_ELT(tree, 2);
    const int n_tips = scalar_int(VECTOR_ELT(tree, 3), "the number of tips");
    if (TYPEOF(parent) != INTSXP || TYPEOF(child) != INTSXP || TYPEOF(length) != REALSXP ||
        XLENGTH(child) != XLENGTH(parent) || XLENGTH(length) != XLENGTH(parent) || n_tips < 1) {
        entry_error("input", "the tree's edges must be integer parents and children with double lengths");
    }
    const R_xlen_t ne = XLENGTH(parent);
    const std::size_t n_nodes = static_cast<std::size_t>(ne) + 1;
    if (static_cast<std::size_t>(n_tips) > n_nodes) entry_error("input", "the tree has more tips than nodes");
    const int* p = INTEGER(parent);
    const int* c = INTEGER(child);
    const double* l = REAL(length);
    R_xlen_t* edge_of = r_array<R_xlen_t>(n_nodes);
    std::fill(edge_of, edge_of + n_nodes, R_xlen_t{-1});
    std::size_t* first = r_array<std::size_t>(n_nodes + 1);
    std::fill(first, first + n_nodes + 1, std::size_t{0});
    for (R_xlen_t e = 0; e < ne; ++e) {
        if (p[e] < 1 || c[e] < 1 || static_cast<std::size_t>(p[e]) > n_nodes ||
            static_cast<std::size_t>(c[e]) > n_nodes || p[e] <= n_tips) {
            entry_error("input", "the tree's edges must join nodes 1..%d, with tips 1..%d as children only",
                     static_cast<int>(n_nodes), n_tips);
        }
        if (edge_of[c[e] - 1] >= 0) entry_error("input", "a node of the tree is the child of two edges");
        if (!(l[e] >= 0.0) || !std::isfinite(l[e])) {
            entry_error("input", "the tree's edge lengths must be finite and non-negative");
        }
        edge_of[c[e] - 1] = e;
        ++first[p[e]];
    }
    std::size_t root = n_nodes;
    for (std::size_t v = 0; v < n_nodes; ++v) {
        if (edge_of[v] < 0) root = v;
    }
    // The child edges of each node, then a walk from the root: each edge
    // is met before those below it, so the reverse is a postorder.
    for (std::size_t v = 0; v < n_nodes; ++v) first[v + 1] += first[v];
    R_xlen_t* below = r_array<R_xlen_t>(ne);
    std::size_t* next = r_array<std::size_t>(n_nodes);
    std::copy(first, first + n_nodes, next);
    for (R_xlen_t e = 0; e < ne; ++e) below[next[p[e] - 1]++] = e;
    R_xlen_t* order = r_array<R_xlen_t>(ne);
    std::size_t* stack = r_array<std::size_t>(n_nodes);
    std::size_t n_stack = 0, n_order = 0;
    stack[n_stack++] = root;
    while (n_stack > 0 && n_order < static_cast<std::size_t>(ne)) {
        const std::size_t v = stack[--n_stack];
        for (std::size_t k = first[v]; k < first[v + 1] && n_order < static_cast<std::size_t>(ne); ++k) {
            order[n_order++] = below[k];
            stack[n_stack++] = static_cast<std::size_t>(c[below[k]] - 1);
        }
    }
    if (n_order != static_cast<std::size_t>(ne)) entry_error("input", "the tree's edges do not all lead to one root");
    edges.parent = r_array<int>(ne);
    edges.child = r_array<int>(ne);
    edges.length = r_array<double>(ne);
    for (R_xlen_t k = 0; k < ne; ++k) {
        const R_xlen_t e = order[ne - 1 - k];
        edges.parent[k] = p[e] - 1;
        edges.child[k] = c[e] - 1;
        edges.length[k] = l[e];
    }
    edges.n_edges = static_cast<std::size_t>(ne);
    edges.n_tips = static_cast<std::size_t>(n_tips);
    edges.n_nodes = n_nodes;
}

// A community table as the engine reads it: a double matrix, or its
// column-compressed form, list(p, i, x, dim), as phylopart_compact_table()
// makes it (0-based offsets and plots, plots increasing within a column).
struct Table {
    std::size_t rows = 0, columns = 0;
    const double* values = nullptr;
    std::size_t* column_begin = nullptr;  // R's storage (R_alloc)
    const int* value_plot = nullptr;
    const double* value = nullptr;
};

Table community_table(SEXP comm) {
    Table table;
    if (TYPEOF(comm) != VECSXP) {
        const Matrix m = double_matrix(comm, "the community table");
        table.rows = m.rows;
        table.columns = m.columns;
        table.values = m.values;
        return table;
    }
    if (XLENGTH(comm) != 4) entry_error("input", "a compact community table must be a list of p, i, x and dim");
    SEXP p = VECTOR_ELT(comm, 0), i = VECTOR_ELT(comm, 1), x = VECTOR_ELT(comm, 2), dim = VECTOR_ELT(comm, 3);
    if (TYPEOF(p) != INTSXP || TYPEOF(i) != INTSXP || TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP ||
        XLENGTH(dim) != 2 || INTEGER(dim)[0] < 0 || INTEGER(dim)[1] < 0 ||
        XLENGTH(p) != static_cast<R_xlen_t>(INTEGER(dim)[1]) + 1 || XLENGTH(i) != XLENGTH(x)) {
        entry_error("input", "a compact community table must hold integer offsets and plots, double values and its dimensions");
    }
    table.rows = static_cast<std::size_t>(INTEGER(dim)[0]);
    table.columns = static_cast<std::size_t>(INTEGER(dim)[1]);
    const int* offsets = INTEGER(p);
    const int* plots = INTEGER(i);
    if (offsets[0] != 0 || offsets[table.columns] != XLENGTH(i)) {
        entry_error("input", "the offsets of a compact community table must run from 0 to its number of values");
    }
    table.column_begin = r_array<std::size_t>(table.columns + 1);
    for (std::size_t c = 0; c <= table.columns; ++c) {
        if (c > 0 && offsets[c] < offsets[c - 1]) entry_error("input", "the offsets of a compact community table must not decrease");
        table.column_begin[c] = static_cast<std::size_t>(offsets[c]);
    }
    for (std::size_t c = 0; c < table.columns; ++c) {
        for (std::size_t k = table.column_begin[c]; k < table.column_begin[c + 1]; ++k) {
            if (plots[k] < 0 || static_cast<std::size_t>(plots[k]) >= table.rows ||
                (k > table.column_begin[c] && plots[k] <= plots[k - 1])) {
                entry_error("input", "the plots of a compact community table must increase within a column, in 0..%d",
                         static_cast<int>(table.rows) - 1);
            }
        }
    }
    table.value_plot = plots;
    table.value = REAL(x);
    return table;
}

// A block's sums as R holds them: list(first_row, last_row, rows, plots),
// rows 0-based; `rows` 12 doubles a row of the block (the within sums, the
// between sums and the pair counts, 4 each), `plots` 8 a plot from the
// block's first row on (the index sums and counts, 4 each), or NULL. Made
// before the pass, for blocks cut as the core cuts them, so that no R
// allocation, which may jump, happens while the core's sums are alive.
SEXP new_block(std::size_t first_row, std::size_t last_row, std::size_t n_plots, bool with_means) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(static_cast<double>(first_row)));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(last_row)));
    SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(12 * (last_row - first_row))));
    if (with_means) SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(8 * (n_plots - first_row))));
    const char* const names[] = {"first_row", "last_row", "rows", "plots"};
    named_list(out, names, 4);
    UNPROTECT(1);
    return out;
}

// The core's sums of a block into the R block made for it: plain writes,
// no allocation. False when the block is not the one made for it.
bool copy_block(const phylopart::BlockSums& b, SEXP block) {
    if (REAL(VECTOR_ELT(block, 0))[0] != static_cast<double>(b.first_row) ||
        REAL(VECTOR_ELT(block, 1))[0] != static_cast<double>(b.last_row)) {
        return false;
    }
    const std::size_t rows = b.last_row - b.first_row;
    double* s = REAL(VECTOR_ELT(block, 2));
    for (std::size_t r = 0; r < rows; ++r) {
        for (int k = 0; k < 4; ++k) {
            s[12 * r + k] = b.within[4 * r + k];
            s[12 * r + 4 + k] = b.between[4 * r + k];
            s[12 * r + 8 + k] = static_cast<double>(b.defined[4 * r + k]);
        }
    }
    SEXP plots = VECTOR_ELT(block, 3);
    if ((plots == R_NilValue) != b.index_sum.empty()) return false;
    if (plots == R_NilValue) return true;
    const std::size_t later = b.index_sum.size() / 4;
    if (static_cast<std::size_t>(XLENGTH(plots)) != 8 * later) return false;
    double* m = REAL(plots);
    for (std::size_t x = 0; x < later; ++x) {
        for (int k = 0; k < 4; ++k) {
            m[8 * x + k] = b.index_sum[4 * x + k];
            m[8 * x + 4 + k] = static_cast<double>(b.index_count[4 * x + k]);
        }
    }
    return true;
}
// A whole number in lo..hi, as a double; the test reads NaN as false.
bool whole_in(double x, double lo, double hi) { return x >= lo && x <= hi && x == std::floor(x); }

// Checks that a block's sums, as block_to_r() gives them, fit a table of
// n_plots plots, every number of them before any is cast: rows whole and
// among the plots, sums of terms finite and non-negative, pair counts whole
// and at most the pairs the block's shape holds (those of a row with the
// later plots; those of a plot with the block's rows), index sums numbers.
// Their order is the merge's to check.
void check_block(SEXP block, std::size_t n_plots, bool with_means, R_xlen_t k) {
    const int number = static_cast<int>(k) + 1;
    if (TYPEOF(block) != VECSXP || XLENGTH(block) != 4) entry_error("input", "block %d's sums must be a list of four", number);
    SEXP first = VECTOR_ELT(block, 0), last = VECTOR_ELT(block, 1);
    SEXP rows = VECTOR_ELT(block, 2), plots = VECTOR_ELT(block, 3);
    const double np = static_cast<double>(n_plots);
    if (TYPEOF(first) != REALSXP || XLENGTH(first) != 1 || TYPEOF(last) != REALSXP || XLENGTH(last) != 1 ||
        !whole_in(REAL(first)[0], 0.0, np) || !whole_in(REAL(last)[0], REAL(first)[0], np)) {
        entry_error("input", "block %d's rows must lie among the plots", number);
    }
    const double r0 = REAL(first)[0], r1 = REAL(last)[0];
    const std::size_t n_rows = static_cast<std::size_t>(r1 - r0);
    const std::size_t later = n_plots - static_cast<std::size_t>(r0);
    if (TYPEOF(rows) != REALSXP || static_cast<std::size_t>(XLENGTH(rows)) != 12 * n_rows) {
        entry_error("input", "block %d's sums do not fit its rows", number);
    }
    const double* s = REAL(rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double pairs = np - 1.0 - (r0 + static_cast<double>(r));
        for (int j = 0; j < 8; ++j) {
            if (!(s[12 * r + j] >= 0.0) || !std::isfinite(s[12 * r + j])) {
                entry_error("input", "block %d's sums of terms must be finite and non-negative", number);
            }
        }
        for (int j = 8; j < 12; ++j) {
            if (!whole_in(s[12 * r + j], 0.0, pairs)) {
                entry_error("input", "block %d's pair counts must be whole numbers within its pairs", number);
            }
        }
    }
    if (with_means ? (TYPEOF(plots) != REALSXP || static_cast<std::size_t>(XLENGTH(plots)) != 8 * later)
                   : plots != R_NilValue) {
        entry_error("input", "block %d's sums are not those of a run with%s plot means", number,
                    with_means ? "" : "out");
    }
    if (!with_means) return;
    const double* m = REAL(plots);
    for (std::size_t x = 0; x < later; ++x) {
        // Plot r0 + x meets the block's rows before it, and the later plots
        // when it is one of the rows.
        const double plot = r0 + static_cast<double>(x);
        const double pairs = std::min(plot, r1) - r0 + (plot < r1 ? np - 1.0 - plot : 0.0);
        for (int j = 0; j < 4; ++j) {
            if (std::isnan(m[8 * x + j])) entry_error("input", "block %d's index sums must be numbers", number);
            if (!whole_in(m[8 * x + 4 + j], 0.0, pairs)) {
                entry_error("input", "block %d's index counts must be whole numbers within its pairs", number);
            }
        }
    }
}

// A checked block's sums, read back.
void read_block(SEXP block, std::size_t n_plots, phylopart::BlockSums& b) {
    b.first_row = static_cast<std::size_t>(REAL(VECTOR_ELT(block, 0))[0]);
    b.last_row = static_cast<std::size_t>(REAL(VECTOR_ELT(block, 1))[0]);
    const std::size_t n_rows = b.last_row - b.first_row, later = n_plots - b.first_row;
    const double* s = REAL(VECTOR_ELT(block, 2));
    b.within.resize(4 * n_rows);
    b.between.resize(4 * n_rows);
    b.defined.resize(4 * n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        for (int k = 0; k < 4; ++k) {
            b.within[4 * r + k] = s[12 * r + k];
            b.between[4 * r + k] = s[12 * r + 4 + k];
            b.defined[4 * r + k] = static_cast<std::int64_t>(s[12 * r + 8 + k]);
        }
    }
    b.index_sum.clear();
    b.index_count.clear();
    SEXP plots = VECTOR_ELT(block, 3);
    if (plots == R_NilValue) return;
    const double* m = REAL(plots);
    b.index_sum.resize(4 * later);
    b.index_count.resize(4 * later);
    for (std::size_t x = 0; x < later; ++x) {
        for (int k = 0; k < 4; ++k) {
            b.index_sum[4 * x + k] = m[8 * x + k];
            b.index_count[4 * x + k] = static_cast<std::int64_t>(m[8 * x + 4 + k]);
        }
    }
}

// The element of a named list called `name`, or NULL.
SEXP field(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    for (R_xlen_t k = 0; k < XLENGTH(names) && k < XLENGTH(list); ++k) {
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
    }
    return R_NilValue;
}

// What a call of the engine asks for: the route, where the terms come
// from (a pass over the distances, one over the tree, or the terms of an
// earlier pass), and the outputs wanted, by name. Read and checked here
// alone, before anything else of the call.
enum class Route { distances, tree, terms };

struct Request {
    Route route = Route::distances;
    bool within = false, pairs = false, between = false, plot_means = false;
    bool blocks = false, pair_sets = false, ist_pst_only = false;
};

Request read_request(SEXP inputs, SEXP outputs, SEXP route) {
    if (TYPEOF(inputs) != VECSXP) entry_error("input", "the engine's inputs must be a named list");
    Request request;
    const char* const routes[] = {"distances", "tree", "terms"};
    int chosen = -1;
    if (TYPEOF(route) == STRSXP && XLENGTH(route) == 1 && STRING_ELT(route, 0) != NA_STRING) {
        for (int k = 0; k < 3; ++k) {
            if (std::strcmp(CHAR(STRING_ELT(route, 0)), routes[k]) == 0) chosen = k;
        }
    }
    if (chosen < 0) entry_error("input", "the route must be \"distances\", \"tree\" or \"terms\"");
    request.route = static_cast<Route>(chosen);
    const char* const names[] = {"within", "pairs", "between", "plot_means", "blocks", "pair_sets", "ist_pst_only"};
    bool* const wanted[] = {&request.within,    &request.pairs,     &request.between,     &request.plot_means,
                            &request.blocks,    &request.pair_sets, &request.ist_pst_only};
    if (TYPEOF(outputs) != STRSXP) entry_error("input", "the outputs must be a character vector of their names");
    for (R_xlen_t j = 0; j < XLENGTH(outputs); ++j) {
        int found = -1;
        for (int k = 0; k < 7 && STRING_ELT(outputs, j) != NA_STRING; ++k) {
            if (std::strcmp(CHAR(STRING_ELT(outputs, j)), names[k]) == 0) found = k;
        }
        if (found < 0) {
            entry_error("input", "the outputs must be among within, pairs, between, plot_means, blocks, pair_sets "
                                 "and ist_pst_only");
        }
        *wanted[found] = true;
    }
    const Request& r = request;
    if (r.between && !r.pairs) entry_error("input", "the between terms come with the pairs");
    if (r.ist_pst_only && (r.pairs || r.plot_means || r.blocks || r.pair_sets)) {
        entry_error("input", "the global Ist and Pst alone come without pairs, plot means, blocks or pair sets");
    }
    if (r.blocks && (r.pairs || r.pair_sets)) entry_error("input", "row blocks come without pairs or pair sets");
    if (r.route == Route::terms && (!r.pair_sets || r.within || r.pairs || r.plot_means || r.blocks)) {
        entry_error("input", "the terms of an earlier pass give the sums per set of pairs alone");
    }
    if (r.route == Route::tree && field(inputs, "tree") == R_NilValue) entry_error("input", "the tree route needs a tree");
    if (r.route == Route::distances && field(inputs, "tree") != R_NilValue) {
        entry_error("input", "the distances route takes no tree");
    }
    return request;
}

// The labels of the pairs and their number of sets: an integer per pair,
// NA or 0 for none, else 1..n_sets.
std::size_t pair_labels(SEXP inputs, R_xlen_t n_pairs) {
    SEXP sets = field(inputs, "sets");
    const int n_sets = scalar_int(field(inputs, "n_sets"), "the number of sets of pairs");
    if (n_sets < 0) entry_error("input", "the number of sets of pairs must not be negative");
    if (TYPEOF(sets) != INTSXP || XLENGTH(sets) != n_pairs) {
        entry_error("input", "the sets must be an integer label for each pair of plots");
    }
    const int* label = INTEGER(sets);
    for (R_xlen_t k = 0; k < n_pairs; ++k) {
        if (label[k] != NA_INTEGER && (label[k] < 0 || label[k] > n_sets)) {
            entry_error("input", "the labels of the pairs must be NA or lie in 0..%d", n_sets);
        }
    }
    return static_cast<std::size_t>(n_sets);
}

// The sums per set as R holds them: three n_sets x 4 matrices, named.
SEXP new_pair_sets(std::size_t n_sets, double** within, double** between, double** defined) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP columns = PROTECT(Rf_allocVector(STRSXP, 4));
    for (int k = 0; k < 4; ++k) SET_STRING_ELT(columns, k, Rf_mkChar(index_names[k]));
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 1, columns);
    double** slots[] = {within, between, defined};
    for (int j = 0; j < 3; ++j) {
        SEXP m = Rf_allocMatrix(REALSXP, static_cast<int>(n_sets), 4);
        SET_VECTOR_ELT(out, j, m);
        Rf_setAttrib(m, R_DimNamesSymbol, dimnames);
        *slots[j] = REAL(m);
    }
    const char* const names[] = {"within", "between", "n_pairs"};
    named_list(out, names, 3);
    UNPROTECT(3);
    return out;
}

// Four double vectors of `n` values each, named by their term (D, M, B, P),
// from the list `x`; their data in `values`.
void four_terms(SEXP x, R_xlen_t n, const double** values, const char* what) {
    for (int k = 0; k < 4; ++k) {
        SEXP v = TYPEOF(x) == VECSXP ? field(x, term_names[k]) : R_NilValue;
        if (TYPEOF(v) != REALSXP || XLENGTH(v) != n) {
            entry_error("input", "%s must hold D, M, B and P, %d doubles each", what, static_cast<int>(n));
        }
        values[k] = REAL(v);
    }
}

// The sums per set of pairs from the terms of an earlier pass.
SEXP sums_of_terms(SEXP inputs) {
    SEXP within = field(inputs, "within");
    SEXP d = TYPEOF(within) == VECSXP ? field(within, "D") : R_NilValue;
    if (TYPEOF(d) != REALSXP) entry_error("input", "the within terms must hold D, M, B and P");
    const R_xlen_t n_plots = XLENGTH(d);
    const R_xlen_t n_pairs = n_plots * (n_plots - 1) / 2;
    const double* w[4];
    const double* b[4];
    four_terms(within, n_plots, w, "the within terms");
    four_terms(field(inputs, "between"), n_pairs, b, "the between terms");
    const std::size_t n_sets = pair_labels(inputs, n_pairs);
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 1));
    double *ws, *bs, *ns;
    SET_VECTOR_ELT(result, 0, new_pair_sets(n_sets, &ws, &bs, &ns));
    const char* const names[] = {"pair_sets"};
    named_list(result, names, 1);
    phylopart::pair_set_sums(static_cast<std::size_t>(n_plots), w, b, INTEGER(field(inputs, "sets")), n_sets,
                             ws, bs, ns);
    UNPROTECT(1);
    return result;
}

// The core's run, with all the native storage it holds: gone when this
// returns, so that the caller may then raise R's errors and interrupts.
// The blocks' sums are copied into `blocks`, made by the caller for them.
phylopart::DiversityStatus run_core(phylopart::DiversityInput& input, phylopart::DiversityOutput& output,
                                    SEXP index, SEXP blocks) {
    phylopart::DiversityStatus status = phylopart::DiversityStatus::out_of_memory;
    try {
        std::vector<phylopart::BlockSums> block_sums;
        if (blocks != R_NilValue) output.blocks = &block_sums;
        const std::vector<int> rows = species_rows(index);
        input.index = rows.data();
        status = phylopart::diversity_partition(input, output);
        output.blocks = nullptr;
        if (status == phylopart::DiversityStatus::ok && blocks != R_NilValue) {
            bool fits = static_cast<std::size_t>(XLENGTH(blocks)) == block_sums.size();
            for (std::size_t k = 0; fits && k < block_sums.size(); ++k) {
                fits = copy_block(block_sums[k], VECTOR_ELT(blocks, static_cast<R_xlen_t>(k)));
            }
            if (!fits) status = phylopart::DiversityStatus::out_of_memory;
        }
    } catch (const std::bad_alloc&) {
        status = phylopart::DiversityStatus::out_of_memory;
    }
    return status;
}

}  // namespace

// The one entry of the diversity partition. `inputs` is a named list:
// comm, plots x species doubles or their compact form (see Table); dist, a
// square double matrix, or tree, the tree in its place (see tree_edges());
// index, the row (or tip) of each species, 1-based; code, the weights (0
// presence, 1 abundance, 2 counts); threads, at least 1; max_distance, an
// upper bound of the distances, or negative; plots, the plot names;
// thread_work, the least work of a thread (see DiversityInput) or NULL;
// blocks, c(first, last)
// of the row blocks (0-based, last excluded) with the output "blocks";
// sets and n_sets, the labels of the pairs, with "pair_sets"; within and
// between, the terms of an earlier pass, on the route "terms".
// `outputs` names what is wanted (see read_request()): the global indices
// and their pair counts always come, but with blocks or on the route
// "terms"; `route` is "distances", "tree" or "terms". Each output asked is
// an element of the result, named: global, n_pairs, within, pairwise,
// between, plots, blocks, pair_sets.
extern "C" SEXP phylopart_engine(SEXP inputs, SEXP outputs, SEXP route) {
    const Request request = read_request(inputs, outputs, route);
    if (request.route == Route::terms) return sums_of_terms(inputs);
    const Table table = community_table(field(inputs, "comm"));
    TreeEdges edges;
    Matrix distances{nullptr, 0, 0};
    SEXP tree = field(inputs, "tree");
    if (request.route == Route::tree) {
        tree_edges(tree, edges);
        distances.rows = distances.columns = edges.n_tips;
    } else {
        distances = square_distances(field(inputs, "dist"));
    }
    SEXP index = field(inputs, "index");
    check_species_index(index, table.columns, distances.rows);
    const int code = scalar_int(field(inputs, "code"), "the weights code");
    if (code < 0 || code > 2) entry_error("input", "the weights code must be 0, 1 or 2");
    const int n_threads = scalar_int(field(inputs, "threads"), "the number of threads");
    if (n_threads < 1) entry_error("input", "the number of threads must be positive");
    SEXP max_distance = field(inputs, "max_distance");
    if (TYPEOF(max_distance) != REALSXP || XLENGTH(max_distance) != 1) {
        entry_error("input", "the largest distance must be one double");
    }
    SEXP plots = field(inputs, "plots");
    if (TYPEOF(plots) != STRSXP || static_cast<std::size_t>(XLENGTH(plots)) != table.rows) {
        entry_error("input", "the plot names must be a character vector with one name per plot");
    }
    SEXP thread_work = field(inputs, "thread_work");
    if (thread_work != R_NilValue &&
        (TYPEOF(thread_work) != REALSXP || XLENGTH(thread_work) != 1 ||
         !(REAL(thread_work)[0] >= 0.0 && REAL(thread_work)[0] <= 1e15))) {
        entry_error("input", "the work of a thread must be NULL or one double in 0..1e15");
    }
    SEXP range = field(inputs, "blocks");
    if (request.blocks && (TYPEOF(range) != INTSXP || XLENGTH(range) != 2 || INTEGER(range)[0] < 0 ||
                           INTEGER(range)[1] < INTEGER(range)[0])) {
        entry_error("input", "the row blocks must be two integers, first and last, 0 <= first <= last");
    }
    if (table.rows > 0 && (table.rows - 1) > static_cast<std::size_t>(INT_MAX)) {
        entry_error("input", "too many plots");
    }
    const int n_plots = static_cast<int>(table.rows);
    const R_xlen_t n_pairs = static_cast<R_xlen_t>(table.rows) * (n_plots - 1) / 2;
    const std::size_t n_sets = request.pair_sets ? pair_labels(inputs, n_pairs) : 0;

    phylopart::DiversityInput input;
    input.n_plots = table.rows;
    input.n_species = table.columns;
    input.comm = table.values;
    input.column_begin = table.column_begin;
    input.value_plot = table.value_plot;
    input.value = table.value;
    input.dist = distances.values;
    input.n_dist = distances.rows;
    if (request.route == Route::tree) {
        input.edge_parent = edges.parent;
        input.edge_child = edges.child;
        input.edge_length = edges.length;
        input.n_edges = edges.n_edges;
        input.n_nodes = edges.n_nodes;
    }
    input.max_distance = REAL(max_distance)[0];
    input.weights = static_cast<phylopart::Weights>(code);
    input.threads = n_threads;
    input.ist_pst_only = request.ist_pst_only;
    if (thread_work != R_NilValue) input.thread_work = static_cast<std::size_t>(REAL(thread_work)[0]);
    if (request.blocks) {
        input.first_block = static_cast<std::size_t>(INTEGER(range)[0]);
        input.last_block = static_cast<std::size_t>(INTEGER(range)[1]);
    }

    // Every R object of the result is made before the pass: R may jump out
    // of an allocation, and nothing native is alive then.
    const char* const part_names[] = {"global", "n_pairs", "within", "pairwise", "between", "plots", "blocks", "pair_sets"};
    const bool globals = !request.blocks;
    const bool parts[] = {globals,          globals,        request.within,    request.pairs,
                          request.between,  request.plot_means && !request.blocks, request.blocks,
                          request.pair_sets};
    int n_parts = 0;
    for (bool p : parts) n_parts += p;
    SEXP result = PROTECT(Rf_allocVector(VECSXP, n_parts));
    {
        SEXP labels = PROTECT(Rf_allocVector(STRSXP, n_parts));
        for (int k = 0, at = 0; k < 8; ++k) {
            if (parts[k]) SET_STRING_ELT(labels, at++, Rf_mkChar(part_names[k]));
        }
        Rf_setAttrib(result, R_NamesSymbol, labels);
        UNPROTECT(1);
    }
    int at = 0;
    phylopart::DiversityOutput output;
    SEXP global = R_NilValue, counts = R_NilValue;
    if (globals) {
        global = Rf_allocVector(REALSXP, 4);
        SET_VECTOR_ELT(result, at++, global);
        named_list(global, index_names, 4);
        counts = Rf_allocVector(REALSXP, 4);
        SET_VECTOR_ELT(result, at++, counts);
        named_list(counts, index_names, 4);
    }
    // The within terms the sums per set read, kept when asked.
    SEXP within = PROTECT(Rf_allocVector(VECSXP, 6));
    if (request.within || request.pair_sets) {
        const char* const within_names[] = {"richness", "total", "D", "M", "B", "P"};
        for (int k = 0; k < 6; ++k) SET_VECTOR_ELT(within, k, Rf_allocVector(REALSXP, n_plots));
        named_list(within, within_names, 6);
        double** within_out[] = {&output.richness, &output.total, &output.D, &output.M, &output.B, &output.P};
        for (int k = 0; k < 6; ++k) *within_out[k] = REAL(VECTOR_ELT(within, k));
    }
    if (request.within) SET_VECTOR_ELT(result, at++, within);
    SEXP between = PROTECT(Rf_allocVector(VECSXP, 4));
    const int n_pair_vectors = 4 * (request.pairs + (request.between || request.pair_sets));
    R_allocator_t* storage = pair_storage::for_outputs(8.0 * static_cast<double>(n_pairs) * n_pair_vectors);
    if (request.pairs) {
        SEXP pairwise = Rf_allocVector(VECSXP, 4);
        SET_VECTOR_ELT(result, at++, pairwise);
        named_list(pairwise, index_names, 4);
        for (int k = 0; k < 4; ++k) {
            SET_VECTOR_ELT(pairwise, k, new_dist(n_pairs, n_plots, plots, index_names[k], storage));
            output.pairwise[k] = REAL(VECTOR_ELT(pairwise, k));
        }
    }
    if (request.between || request.pair_sets) {
        named_list(between, term_names, 4);
        for (int k = 0; k < 4; ++k) {
            SET_VECTOR_ELT(between, k, new_dist(n_pairs, n_plots, plots, term_names[k], storage));
            output.between[k] = REAL(VECTOR_ELT(between, k));
        }
    }
    if (request.between) SET_VECTOR_ELT(result, at++, between);
    // Row blocks carry their plots' index sums in place of the means, which
    // the merge of every block forms.
    SEXP means = PROTECT(new_plot_means(request.plot_means, n_plots, output));
    if (request.plot_means && !request.blocks) SET_VECTOR_ELT(result, at++, means);
    SEXP blocks = R_NilValue;
    if (request.blocks) {
        // The core's cut: row_blocks() of the table's shape, from first to
        // last (capped at their number).
        std::size_t n_bounds = 0;
        std::size_t* bounds = r_array<std::size_t>(phylopart::max_row_blocks + 2);
        try {
            const std::vector<std::size_t> cut = phylopart::row_blocks(table.rows, table.columns);
            n_bounds = std::min(cut.size(), phylopart::max_row_blocks + 1);
            std::copy(cut.begin(), cut.begin() + n_bounds, bounds);
        } catch (const std::bad_alloc&) {
        }
        if (n_bounds == 0) entry_error("memory", "cannot allocate memory for the diversity partition");
        const std::size_t k1 = std::min(input.last_block, n_bounds - 1), k0 = std::min(input.first_block, k1);
        blocks = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(k1 - k0));
        SET_VECTOR_ELT(result, at++, blocks);
        for (std::size_t k = k0; k < k1; ++k) {
            SET_VECTOR_ELT(blocks, static_cast<R_xlen_t>(k - k0),
                           new_block(bounds[k], bounds[k + 1], table.rows, request.plot_means));
        }
    }
    double *set_within = nullptr, *set_between = nullptr, *set_defined = nullptr;
    if (request.pair_sets) SET_VECTOR_ELT(result, at++, new_pair_sets(n_sets, &set_within, &set_between, &set_defined));
    SEXP token = PROTECT(R_MakeUnwindCont());
    r_interrupt::Listener interrupts(token);
    input.interrupt = interrupts.poll();

    const phylopart::DiversityStatus status = run_core(input, output, index, blocks);
    deliver(status, interrupts);
    if (globals) {
        for (int k = 0; k < 4; ++k) {
            REAL(global)[k] = output.global[k];
            REAL(counts)[k] = static_cast<double>(output.n_pairs[k]);
        }
    }
    if (request.pair_sets) {
        const double* w[] = {output.D, output.M, output.B, output.P};
        const double* b[] = {output.between[0], output.between[1], output.between[2], output.between[3]};
        phylopart::pair_set_sums(table.rows, w, b, INTEGER(field(inputs, "sets")), n_sets, set_within,
                                 set_between, set_defined);
    }
    UNPROTECT(5);
    return result;
}

// The distances among the species of a table, checked in one pass: a list
// of the problem found ("none", "missing", "infinite", "negative",
// "diagonal", "asymmetric"), the species of the entry at fault (row and
// column, 1-based in table order), the largest distance, the smallest
// non-zero one (0 for none) and whether the double engine's scaling keeps
// the digits of them all. The species are checked in the order of their
// rows, so that the matrix is read in the order it is stored whatever the
// table's order; the first fault is the first in that order.
extern "C" SEXP phylopart_check_distances(SEXP dist, SEXP index, SEXP threads) {
    const Matrix distances = square_distances(dist);
    const int n_threads = scalar_int(threads, "the number of threads");
    if (n_threads < 1) entry_error("input", "the number of threads must be positive");
    if (TYPEOF(index) != INTSXP) entry_error("input", "the species index must be an integer vector");
    const std::size_t n_species = static_cast<std::size_t>(XLENGTH(index));
    check_species_index(index, n_species, distances.rows);
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 6));
    SEXP token = PROTECT(R_MakeUnwindCont());
    r_interrupt::Listener interrupts(token);
    const InterruptPoll poll = interrupts.poll();
    phylopart::DistanceCheck check;
    phylopart::DiversityStatus status = phylopart::DiversityStatus::out_of_memory;
    try {
        std::vector<int> rows = species_rows(index);
        std::vector<std::size_t> by_row(n_species);
        for (std::size_t s = 0; s < n_species; ++s) by_row[s] = s;
        std::stable_sort(by_row.begin(), by_row.end(),
                         [&rows](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
        std::vector<int> sorted(n_species);
        for (std::size_t s = 0; s < n_species; ++s) sorted[s] = rows[by_row[s]];
        status = phylopart::check_distances(distances.values, distances.rows, sorted.data(),
                                            n_species, n_threads, poll, check)
                     ? phylopart::DiversityStatus::ok
                     : phylopart::DiversityStatus::interrupted;
        if (check.problem != phylopart::DistanceProblem::none) {
            check.row = by_row[check.row];
            check.column = by_row[check.column];
        }
    } catch (const std::bad_alloc&) {
    }
    deliver(status, interrupts);
    const char* const problems[] = {"none",     "missing",  "infinite",
                                    "negative", "diagonal", "asymmetric"};
    SET_VECTOR_ELT(result, 0, Rf_mkString(problems[static_cast<int>(check.problem)]));
    SET_VECTOR_ELT(result, 1, Rf_ScalarReal(static_cast<double>(check.row) + 1.0));
    SET_VECTOR_ELT(result, 2, Rf_ScalarReal(static_cast<double>(check.column) + 1.0));
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal(check.max_distance));
    SET_VECTOR_ELT(result, 4, Rf_ScalarReal(check.min_distance));
    SET_VECTOR_ELT(result, 5, Rf_ScalarLogical(check.keeps_digits));
    const char* const names[] = {"problem", "row", "column", "max_distance", "min_distance",
                                 "keeps_digits"};
    named_list(result, names, 6);
    UNPROTECT(2);
    return result;
}

// The bounds of the row blocks of a table of n_plots x n_species (see
// phylopart::row_blocks()), as doubles: 0, ..., n_plots.
extern "C" SEXP phylopart_row_blocks(SEXP n_plots, SEXP n_species) {
    const int np = scalar_int(n_plots, "the number of plots");
    const int ns = scalar_int(n_species, "the number of species");
    if (np < 0 || ns < 0) entry_error("input", "the numbers of plots and species must not be negative");
    const std::vector<std::size_t> bounds =
        phylopart::row_blocks(static_cast<std::size_t>(np), static_cast<std::size_t>(ns));
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(bounds.size())));
    for (std::size_t k = 0; k < bounds.size(); ++k) REAL(out)[k] = static_cast<double>(bounds[k]);
    UNPROTECT(1);
    return out;
}

// The global indices, their pair counts and, with plot_means, the plot
// means, from the sums of every row block of a table of n_plots plots, in
// block order (a list of phylopart_engine()'s `blocks`): the bits of one
// run over all the pairs.
extern "C" SEXP phylopart_merge_blocks(SEXP blocks, SEXP n_plots, SEXP plot_means) {
    const int np = scalar_int(n_plots, "the number of plots");
    if (np < 0) entry_error("input", "the number of plots must not be negative");
    const bool with_means = flag(plot_means, "`plot_means`");
    if (TYPEOF(blocks) != VECSXP) entry_error("input", "the blocks' sums must be a list");
    const std::size_t n = static_cast<std::size_t>(np);
    // Every block is checked before any storage is taken, so that an error
    // leaves nothing behind; and the blocks must reach from the first plot
    // to the last, so that the storage for n_plots plots is never asked on
    // the word of n_plots alone.
    for (R_xlen_t k = 0; k < XLENGTH(blocks); ++k) check_block(VECTOR_ELT(blocks, k), n, with_means, k);
    double lowest = np, highest = 0.0;
    for (R_xlen_t k = 0; k < XLENGTH(blocks); ++k) {
        lowest = std::min(lowest, REAL(VECTOR_ELT(VECTOR_ELT(blocks, k), 0))[0]);
        highest = std::max(highest, REAL(VECTOR_ELT(VECTOR_ELT(blocks, k), 1))[0]);
    }
    if (n > 0 && (lowest != 0.0 || highest != np)) entry_error("input", "the blocks' sums do not cover every plot");
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP global = PROTECT(Rf_allocVector(REALSXP, 4));
    SEXP counts = PROTECT(Rf_allocVector(REALSXP, 4));
    phylopart::DiversityOutput output;
    SEXP means = PROTECT(new_plot_means(with_means, np, output));
    enum class Outcome { ok, unordered, incomplete, out_of_memory } outcome = Outcome::out_of_memory;
    R_xlen_t at = 0;
    try {
        phylopart::BlockMerge merge(n, with_means);
        phylopart::BlockSums b;
        outcome = Outcome::ok;
        for (; at < XLENGTH(blocks) && outcome == Outcome::ok; ++at) {
            read_block(VECTOR_ELT(blocks, at), n, b);
            if (!merge.add(b)) outcome = Outcome::unordered;
        }
        if (outcome == Outcome::ok && !merge.complete()) outcome = Outcome::incomplete;
        if (outcome == Outcome::ok) merge.finish(output);
    } catch (const std::bad_alloc&) {
        outcome = Outcome::out_of_memory;
    }
    switch (outcome) {
    case Outcome::unordered: entry_error("input", "block %d's sums do not follow those before it", static_cast<int>(at));
    case Outcome::incomplete: entry_error("input", "the blocks' sums do not cover every plot");
    case Outcome::out_of_memory: entry_error("memory", "cannot allocate memory to merge the blocks' sums");
    case Outcome::ok: break;
    }
    write_globals(output, global, counts);
    SET_VECTOR_ELT(result, 0, global);
    SET_VECTOR_ELT(result, 1, counts);
    SET_VECTOR_ELT(result, 2, means);
    const char* const names[] = {"global", "n_pairs", "plots"};
    named_list(result, names, 3);
    UNPROTECT(4);
    return result;
}

// A double matrix as the compact table phylopart_engine() takes: its
// values other than 0, column by column, with their 0-based plots.
extern "C" SEXP phylopart_compact_table(SEXP comm) {
    const Matrix m = double_matrix(comm, "the community table");
    const std::size_t size = m.rows * m.columns;
    R_xlen_t n_values = 0;
    for (std::size_t k = 0; k < size; ++k) n_values += m.values[k] != 0.0;
    if (n_values > INT_MAX) entry_error("input", "the community table holds too many values for a compact table");
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP p = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(m.columns) + 1));
    SEXP i = PROTECT(Rf_allocVector(INTSXP, n_values));
    SEXP x = PROTECT(Rf_allocVector(REALSXP, n_values));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(m.rows);
    INTEGER(dim)[1] = static_cast<int>(m.columns);
    int at = 0;
    INTEGER(p)[0] = 0;
    for (std::size_t c = 0; c < m.columns; ++c) {
        const double* column = m.values + c * m.rows;
        for (std::size_t r = 0; r < m.rows; ++r) {
            if (column[r] == 0.0) continue;
            INTEGER(i)[at] = static_cast<int>(r);
            REAL(x)[at] = column[r];
            ++at;
        }
        INTEGER(p)[c + 1] = at;
    }
    SET_VECTOR_ELT(out, 0, p);
    SET_VECTOR_ELT(out, 1, i);
    SET_VECTOR_ELT(out, 2, x);
    SET_VECTOR_ELT(out, 3, dim);
    const char* const names[] = {"p", "i", "x", "dim"};
    named_list(out, names, 4);
    UNPROTECT(5);
    return out;
}
