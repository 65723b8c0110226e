// The sums behind the exact null moments of the tips test. Under that null
// model each species of the table takes a random tip of a pool, and every
// within or between sum of the partition is a form
// X = sum_{i != j} A_ij d(s_i, s_j) with A = Z' C Z: Z the plots' values
// (plots by species, sparse) and C a small core over the plots. Its mean
// and variance need the sum of A off its diagonal, the sum of its squared
// row sums and the squares of its diagonal, formed here species by species
// over the plots that hold each one, and the spread of the pool's
// distances; the traces over the plots are left to the caller.

#ifndef PHYLOPART_MOMENTS_H
#define PHYLOPART_MOMENTS_H

#include <cstddef>
#include <vector>

namespace phylopart {

// Over the ordered pairs of distinct tips of a pool: the mean distance, the
// sum of the squared deviations from it, and the sum over the tips of the
// squared sums of their own deviations. The distances are symmetric: each
// pair is read once.
struct PoolSpread {
    double mean = 0.0;
    double squares = 0.0;
    double row_squares = 0.0;
};

// The pool is the tips index[0..m) of the symmetric n x n distances d
// (column-major), or all n tips when index is null; entries from 0.
PoolSpread pool_spread(const double* d, std::size_t n, const int* index, std::size_t m);

// Species c's values value[k] in plots plot[k] (from 0), k from begin[c] to
// begin[c + 1] - 1; no value is 0.
struct SpeciesColumns {
    std::size_t plots = 0, species = 0;
    const int* begin = nullptr;
    const int* plot = nullptr;
    const double* value = nullptr;
};

// The plots' product sums, each a plots x plots column-major matrix whose
// entry (a, b) sums over the species z_a^j z_b^k, for (j, k) = (1, 1),
// (2, 1), (3, 1), (2, 2) in that order, the first `count` of them, into
// `out` (count * plots^2 numbers).
void plot_products(const SpeciesColumns& z, int count, double* out);

// With G = Z Z' the plots' Gram matrix (plots x plots, column-major), D
// the diagonal core `diagonal` and F the full core `full` (diagonal 0), or
// `constant` off the diagonal when `full` is null: tr(DGDG), tr(DGFG) and
// tr(FGFG). F G is formed by way of F Z, twice the plots times the values,
// where a dense product would take the cube of the plots.
struct CoreTraces {
    double within = 0.0;
    double cross = 0.0;
    double between = 0.0;
};

CoreTraces core_traces(const SpeciesColumns& z, const double* gram, const double* diagonal, const double* full,
                       double constant);

// A core over the plots: its diagonal, and either a full symmetric part
// (plots x plots, column-major, diagonal 0) or an arrow, the entries (a, b)
// and (b, a) of one plot a.
struct FormCore {
    const double* diagonal = nullptr;
    const double* full = nullptr;
    int arrow_plot = -1;
    const double* arrow = nullptr;
};

// Of A = Z' C Z: the sum of its entries off the diagonal, the sum over the
// species of the squares of those entries' row sums, and the sum of the
// squares of its diagonal. `plot_sums` are the rows' sums of Z.
struct FormSums {
    double sum = 0.0;
    double row_squares = 0.0;
    double diagonal_squares = 0.0;
};

FormSums form_sums(const SpeciesColumns& z, const double* plot_sums, const FormCore& core);

// The global within and between sums of an index over the pairs of plots
// whose within weight is not 0: W = sum_a weight_a Z_a' D Z_a (each weight
// already times the plot's pairs), B = sum_{a != b} kappa_ab Z_a' D Z_b,
// with kappa_ab = `constant`, or 1 / (2 (t_a t_b - G_ab)) (t the plots'
// sums, G the Gram matrix) for the pairs of distinct species present. Of
// W, B and W + B, their form sums and the traces tr(CGCG) of their cores.
struct GlobalSums {
    FormSums forms[3];
    double traces[3] = {0.0, 0.0, 0.0};
};

GlobalSums global_sums(const SpeciesColumns& z, const double* plot_sums, const double* weights, bool presence_pairs,
                       double constant);

}  // namespace phylopart

#endif  // PHYLOPART_MOMENTS_H
