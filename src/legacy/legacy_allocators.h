// Vectors, matrices and three-dimensional tensors addressed in the caller's
// own numbering (v[lo] ... v[hi], m[i][j], t[i][j][k] between chosen bounds).
//
// Each array is plain, uninitialised memory: one block per dimension level
// (one for a vector, two for a matrix, three for a tensor), each with one
// spare entry in front, and all elements in a single contiguous row-major
// block (layer fastest in a tensor). The handle points to where index 0
// would be, so the lower bounds are needed again to release an array.
//
// The allocators return a null pointer, holding nothing, when a block cannot
// be obtained or its size cannot be represented, and for ranges they do not
// serve: a negative extent anywhere, or no row at all (and, for a tensor, no
// column). The deallocators accept a null handle and do nothing with it.
// Upper bounds given to a deallocator have no effect.

#ifndef PHYLOPART_LEGACY_ALLOCATORS_H
#define PHYLOPART_LEGACY_ALLOCATORS_H

#ifdef __cplusplus
extern "C" {
#endif

double* dvector(int lo, int hi);
void free_dvector(double* v, int lo);

double** dmatrix(int rlo, int rhi, int clo, int chi);
void free_dmatrix(double** m, int rlo, int rhi, int clo, int chi);

int** imatrix(int rlo, int rhi, int clo, int chi);
void free_imatrix(int** m, int rlo, int rhi, int clo, int chi);

float*** f3tensor(int rlo, int rhi, int clo, int chi, int klo, int khi);
void free_f3tensor(float*** t, int rlo, int rhi, int clo, int chi, int klo, int khi);

#ifdef __cplusplus
}
#endif

#endif
