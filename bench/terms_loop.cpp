// The bare loop behind a plot's terms: for every plot, for every species
// of it, its share times each distance of its column added into one sum a
// species of the table, in the order the distances are stored. The same
// reads and additions as the engine's per-plot loop, nothing else; built
// by bench/terms_loop.R with R CMD SHLIB.
#include <R.h>
#include <Rinternals.h>

#include <vector>

typedef double Twin __attribute__((vector_size(16)));

extern "C" SEXP bare_terms_loop(SEXP dist, SEXP begin, SEXP species, SEXP share) {
    const int ns = Rf_nrows(dist);
    const int np = Rf_length(begin) - 1;
    const double* d = REAL(dist);
    const int* b = INTEGER(begin);
    const int* s = INTEGER(species);
    const double* p = REAL(share);
    std::vector<Twin> sums(ns);
    double check = 0.0;
    for (int a = 0; a < np; ++a) {
        for (int j = 0; j < ns; ++j) sums[j] = Twin{0.0, 0.0};
        for (int i = b[a]; i < b[a + 1]; ++i) {
            const Twin weight = {p[i], 1.0};
            const double* col = d + static_cast<std::size_t>(s[i]) * ns;
            for (int j = 0; j < ns; ++j) sums[j] += weight * col[j];
        }
        check += sums[a % ns][0];
    }
    return Rf_ScalarReal(check);
}
