#include "legacy_allocators.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace {

using Extent = std::int64_t;

Extent extent(int lo, int hi) {
    return static_cast<Extent>(hi) - lo + 1;
}

// Entries of a block serving the product of the extents, spare entry
// included, or 0 when an extent is negative or the block would be too large
// for its byte size and every offset into it to be representable.
template <class T>
std::size_t block_entries(std::initializer_list<Extent> extents) {
    const std::uint64_t limit = static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(T) - 1;
    std::uint64_t count = 1;
    for (const Extent e : extents) {
        if (e < 0) {
            return 0;
        }
        if (e != 0 && count > limit / static_cast<std::uint64_t>(e)) {
            return 0;
        }
        count *= static_cast<std::uint64_t>(e);
    }
    return static_cast<std::size_t>(count + 1);
}

template <class T>
T* allocate(std::size_t entries) {
    return static_cast<T*>(std::malloc(entries * sizeof(T)));
}

// The handle usually lies outside its block, so it is moved on the address
// as an integer rather than by pointer arithmetic, which would be undefined
// there. Unsigned arithmetic wraps, which handles either sign of the shift.
template <class T>
T* shifted(T* pointer, Extent entries) {
    const std::uintptr_t bytes = static_cast<std::uintptr_t>(entries) * sizeof(T);
    return reinterpret_cast<T*>(reinterpret_cast<std::uintptr_t>(pointer) + bytes);
}

// Where index `lower` lands on entry 1 of the block.
template <class T>
T* handle_for(T* block, int lower) {
    return shifted(block, 1 - static_cast<Extent>(lower));
}

template <class T>
T* block_of(T* handle, int lower) {
    return shifted(handle, static_cast<Extent>(lower) - 1);
}

template <class T>
T** matrix(int rlo, int rhi, int clo, int chi) {
    const Extent nr = extent(rlo, rhi);
    const Extent nc = extent(clo, chi);
    if (nr < 1) {
        return nullptr;
    }
    const std::size_t row_entries = block_entries<T*>({nr});
    const std::size_t element_entries = block_entries<T>({nr, nc});
    if (row_entries == 0 || element_entries == 0) {
        return nullptr;
    }
    T** rows = allocate<T*>(row_entries);
    if (rows == nullptr) {
        return nullptr;
    }
    T* elements = allocate<T>(element_entries);
    if (elements == nullptr) {
        std::free(rows);
        return nullptr;
    }
    // Row r starts on entry 1 + r * nc; the start is taken inside the block
    // and only then moved to the column offset.
    for (Extent r = 0; r < nr; ++r) {
        rows[1 + r] = handle_for(elements + r * nc, clo);
    }
    return handle_for(rows, rlo);
}

template <class T>
void free_matrix(T** m, int rlo, int clo) {
    if (m == nullptr) {
        return;
    }
    T** rows = block_of(m, rlo);
    std::free(block_of(rows[1], clo));
    std::free(rows);
}

}  // namespace

extern "C" {

double* dvector(int lo, int hi) {
    const std::size_t entries = block_entries<double>({extent(lo, hi)});
    if (entries == 0) {
        return nullptr;
    }
    double* block = allocate<double>(entries);
    return block == nullptr ? nullptr : handle_for(block, lo);
}

void free_dvector(double* v, int lo) {
    if (v != nullptr) {
        std::free(block_of(v, lo));
    }
}

double** dmatrix(int rlo, int rhi, int clo, int chi) {
    return matrix<double>(rlo, rhi, clo, chi);
}

void free_dmatrix(double** m, int rlo, int /* rhi */, int clo, int /* chi */) {
    free_matrix(m, rlo, clo);
}

int** imatrix(int rlo, int rhi, int clo, int chi) {
    return matrix<int>(rlo, rhi, clo, chi);
}

void free_imatrix(int** m, int rlo, int /* rhi */, int clo, int /* chi */) {
    free_matrix(m, rlo, clo);
}

float*** f3tensor(int rlo, int rhi, int clo, int chi, int klo, int khi) {
    const Extent nr = extent(rlo, rhi);
    const Extent nc = extent(clo, chi);
    const Extent nk = extent(klo, khi);
    if (nr < 1 || nc < 1) {
        return nullptr;
    }
    const std::size_t row_entries = block_entries<float**>({nr});
    const std::size_t column_entries = block_entries<float*>({nr, nc});
    const std::size_t element_entries = block_entries<float>({nr, nc, nk});
    if (row_entries == 0 || column_entries == 0 || element_entries == 0) {
        return nullptr;
    }
    float*** rows = allocate<float**>(row_entries);
    if (rows == nullptr) {
        return nullptr;
    }
    float** columns = allocate<float*>(column_entries);
    if (columns == nullptr) {
        std::free(rows);
        return nullptr;
    }
    float* elements = allocate<float>(element_entries);
    if (elements == nullptr) {
        std::free(columns);
        std::free(rows);
        return nullptr;
    }
    // Column pointers of row r start on entry 1 + r * nc of their block; the
    // run of column c (counted over all rows) on entry 1 + c * nk of the
    // element block, which puts the layer fastest and rows end to end.
    for (Extent r = 0; r < nr; ++r) {
        rows[1 + r] = handle_for(columns + r * nc, clo);
    }
    for (Extent c = 0; c < nr * nc; ++c) {
        columns[1 + c] = handle_for(elements + c * nk, klo);
    }
    return handle_for(rows, rlo);
}

void free_f3tensor(float*** t, int rlo, int /* rhi */, int clo, int /* chi */, int klo,
                   int /* khi */) {
    if (t == nullptr) {
        return;
    }
    float*** rows = block_of(t, rlo);
    float** columns = block_of(rows[1], clo);
    std::free(block_of(columns[1], klo));
    std::free(columns);
    std::free(rows);
}

}  // extern "C"
