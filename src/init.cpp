// The library's routines as R knows them. Every entry is registered, so
// that the package's R code calls each through its symbol object; lookup by
// name stays on (R_useDynamicSymbols(TRUE)) for callers of `cophen` and
// `mirtana` that find them by their exported names, as they always could.

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {

// These declarations are written out by hand, and C linkage leaves the parameter list out of the
// symbol name, so the linker binds each to its definition by name alone and does not notice a
// differing list. Changing the parameters of an entry therefore means changing its definition, its
// line here and its count in the tables below together.
SEXP cophen(SEXP tree_list);
SEXP phylopart_tip_distances(SEXP edge, SEXP lengths, SEXP n_tips, SEXP n_nodes, SEXP as_dist,
                             SEXP threads);
SEXP phylopart_engine(SEXP inputs, SEXP outputs, SEXP route);
SEXP phylopart_row_blocks(SEXP n_plots, SEXP n_species);
SEXP phylopart_merge_blocks(SEXP blocks, SEXP n_plots, SEXP plot_means);
SEXP phylopart_compact_table(SEXP comm);
SEXP phylopart_check_distances(SEXP dist, SEXP index, SEXP threads);
SEXP phylopart_check_table(SEXP comm, SEXP whole, SEXP threads);
SEXP phylopart_summary_new(SEXP observed);
SEXP phylopart_summary_add(SEXP pointer, SEXP values);
SEXP phylopart_summary_merge(SEXP pointer, SEXP state);
SEXP phylopart_summary_state(SEXP pointer, SEXP range);
SEXP phylopart_summary_release(SEXP pointer);
SEXP phylopart_file_kind(SEXP path);
SEXP phylopart_tie_tolerance(SEXP observed);
SEXP phylopart_pool_spread(SEXP dist, SEXP index);
SEXP phylopart_plot_products(SEXP z, SEXP count);
SEXP phylopart_global_sums(SEXP z, SEXP plot_sums, SEXP weights, SEXP presence_pairs, SEXP constant);
SEXP phylopart_form_sums(SEXP z, SEXP plot_sums, SEXP diagonal, SEXP full, SEXP with_full,
                         SEXP arrow_plot, SEXP arrow);
// Follows the .C convention: each argument arrives as a pointer to a vector's data, nothing is
// returned, and results go back to R through the same pointers. Vector lengths are not passed
// along, so they have to follow from the values given.
void mirtana(int* n_plots, int* n_species, double* abund, double* dist, int* abund_type,
             int* n_bounds, double* bounds, double* Ist_global, double* Pst_global,
             double* Bst_global, double* PIst_global, double* Ist_pairwise,
             double* Pst_pairwise, double* Bst_pairwise, double* PIst_pairwise);

}  // extern "C"

namespace {

// The cast to DL_FUNC drops the signature, so the compiler cannot check the number beside it. R
// compares that number with the arguments of each .Call and raises an error when they differ:
// phylopart_form_sums, with seven SEXP parameters, is entered as 7. R reads rows up to the null
// name, so a new entry belongs above that last row.
const R_CallMethodDef call_entries[] = {
    {"cophen", reinterpret_cast<DL_FUNC>(&cophen), 1},
    {"phylopart_tip_distances", reinterpret_cast<DL_FUNC>(&phylopart_tip_distances), 6},
    {"phylopart_engine", reinterpret_cast<DL_FUNC>(&phylopart_engine), 3},
    {"phylopart_row_blocks", reinterpret_cast<DL_FUNC>(&phylopart_row_blocks), 2},
    {"phylopart_merge_blocks", reinterpret_cast<DL_FUNC>(&phylopart_merge_blocks), 3},
    {"phylopart_compact_table", reinterpret_cast<DL_FUNC>(&phylopart_compact_table), 1},
    {"phylopart_check_distances", reinterpret_cast<DL_FUNC>(&phylopart_check_distances), 3},
    {"phylopart_check_table", reinterpret_cast<DL_FUNC>(&phylopart_check_table), 3},
    {"phylopart_summary_new", reinterpret_cast<DL_FUNC>(&phylopart_summary_new), 1},
    {"phylopart_summary_add", reinterpret_cast<DL_FUNC>(&phylopart_summary_add), 2},
    {"phylopart_summary_merge", reinterpret_cast<DL_FUNC>(&phylopart_summary_merge), 2},
    {"phylopart_summary_state", reinterpret_cast<DL_FUNC>(&phylopart_summary_state), 2},
    {"phylopart_summary_release", reinterpret_cast<DL_FUNC>(&phylopart_summary_release), 1},
    {"phylopart_file_kind", reinterpret_cast<DL_FUNC>(&phylopart_file_kind), 1},
    {"phylopart_tie_tolerance", reinterpret_cast<DL_FUNC>(&phylopart_tie_tolerance), 1},
    {"phylopart_pool_spread", reinterpret_cast<DL_FUNC>(&phylopart_pool_spread), 2},
    {"phylopart_plot_products", reinterpret_cast<DL_FUNC>(&phylopart_plot_products), 2},
    {"phylopart_global_sums", reinterpret_cast<DL_FUNC>(&phylopart_global_sums), 5},
    {"phylopart_form_sums", reinterpret_cast<DL_FUNC>(&phylopart_form_sums), 7},
    {nullptr, nullptr, 0}};

// No argument types for mirtana: .C passes its vectors as they come, as it
// did before the routine was registered.
const R_CMethodDef c_entries[] = {
    {"mirtana", reinterpret_cast<DL_FUNC>(&mirtana), 15, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// R looks this function up by name when it loads the library, R_init_ followed by the library's
// name, which is why it needs C linkage and sits outside the unnamed namespace.
extern "C" void R_init_phylopart(DllInfo* dll) {
    // The tables go in the fixed order .C, .Call, .Fortran, .External; the two null pointers say
    // that there are no routines of the last two kinds.
    R_registerRoutines(dll, c_entries, call_entries, nullptr, nullptr);
    R_useDynamicSymbols(dll, TRUE);
}
