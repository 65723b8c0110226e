// Layout of the offset-indexed arrays, checked against the heap itself: the
// tests run under AddressSanitizer, which knows the exact extent of every
// live block and how many bytes are allocated.

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fixtures.h"
#include "legacy_allocators.h"

// Blocks that cannot be had must come back as null pointers rather than end
// the process, as they do outside the sanitizer.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

std::size_t allocated_bytes() {
    return __sanitizer_get_current_allocated_bytes();
}

// [first, first + count) is exactly one live heap block: every byte inside is
// addressable and the bytes just before and just after are not.
template <class T>
void expect_block(const T* first, std::int64_t count) {
    const auto* begin = reinterpret_cast<const char*>(first);
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
    EXPECT_EQ(__asan_region_is_poisoned(const_cast<char*>(begin), bytes), nullptr);
    EXPECT_TRUE(__asan_address_is_poisoned(begin - 1));
    EXPECT_TRUE(__asan_address_is_poisoned(begin + bytes));
}

struct VectorBounds {
    int lo, hi;
};

TEST(Dvector, BlockHasOneSpareEntryBeforeTheLowerBound) {
    const VectorBounds cases[] = {{1, 5}, {0, 5}, {-3, 2}, {7, 7}, {4, 3}};
    for (const VectorBounds& c : cases) {
        SCOPED_TRACE(testing::Message() << "dvector(" << c.lo << ", " << c.hi << ")");
        const std::size_t before = allocated_bytes();
        double* v = dvector(c.lo, c.hi);
        ASSERT_NE(v, nullptr);
        const std::int64_t n = static_cast<std::int64_t>(c.hi) - c.lo + 1;
        // Entry 0 is the spare one; v[lo] is entry 1, v[hi] the last entry.
        const double* block = &v[c.lo] - 1;
        expect_block(block, n + 1);
        EXPECT_EQ(allocated_bytes() - before, static_cast<std::size_t>(n + 1) * sizeof(double));
        for (int i = c.lo; i <= c.hi; ++i) {
            EXPECT_EQ(&v[i], block + 1 + (i - c.lo));
            v[i] = i;
        }
        for (int i = c.lo; i <= c.hi; ++i) {
            EXPECT_EQ(v[i], i);
        }
        free_dvector(v, c.lo);
        EXPECT_EQ(allocated_bytes(), before);
    }
}

struct MatrixBounds {
    int rlo, rhi, clo, chi;
};

template <class T>
using MatrixAllocator = T** (*)(int, int, int, int);
template <class T>
using MatrixRelease = void (*)(T**, int, int, int, int);

// One row-pointer block, one element block with all rows end to end, and a
// release that finds both from the lower bounds alone.
template <class T>
void check_matrix_layout(MatrixAllocator<T> allocate, MatrixRelease<T> release) {
    const MatrixBounds cases[] = {
        {0, 3, 0, 4}, {1, 4, 1, 3}, {2, 2, 1, 5}, {-2, 3, 7, 7}, {5, 6, -1, 2}, {1, 3, 5, 4},
    };
    for (const MatrixBounds& c : cases) {
        SCOPED_TRACE(testing::Message() << "matrix(" << c.rlo << ", " << c.rhi << ", " << c.clo
                                        << ", " << c.chi << ")");
        const std::int64_t nr = c.rhi - c.rlo + 1;
        const std::int64_t nc = c.chi - c.clo + 1;
        const std::size_t before = allocated_bytes();
        T** m = allocate(c.rlo, c.rhi, c.clo, c.chi);
        ASSERT_NE(m, nullptr);
        T* const* rows = &m[c.rlo] - 1;
        const T* elements = &m[c.rlo][c.clo] - 1;
        expect_block(rows, nr + 1);
        expect_block(elements, nr * nc + 1);
        EXPECT_EQ(allocated_bytes() - before,
                  static_cast<std::size_t>(nr + 1) * sizeof(T*) +
                      static_cast<std::size_t>(nr * nc + 1) * sizeof(T));
        for (int i = c.rlo; i <= c.rhi; ++i) {
            for (int j = c.clo; j <= c.chi; ++j) {
                EXPECT_EQ(&m[i][j], elements + 1 + (i - c.rlo) * nc + (j - c.clo));
                m[i][j] = static_cast<T>(100 * i + j);
            }
        }
        for (int i = c.rlo; i < c.rhi; ++i) {
            EXPECT_EQ(&m[i][c.clo] + nc, &m[i + 1][c.clo]);  // m[i][chi] is followed by m[i+1][clo]
        }
        for (int i = c.rlo; i <= c.rhi; ++i) {
            for (int j = c.clo; j <= c.chi; ++j) {
                EXPECT_EQ(m[i][j], static_cast<T>(100 * i + j));
            }
        }
        // Upper bounds given at release have no effect.
        release(m, c.rlo, INT_MIN, c.clo, c.chi + 1000);
        EXPECT_EQ(allocated_bytes(), before);
    }
}

TEST(Dmatrix, RowsFollowEachOtherInOneElementBlock) {
    check_matrix_layout<double>(dmatrix, free_dmatrix);
}

TEST(Imatrix, RowsFollowEachOtherInOneElementBlock) {
    check_matrix_layout<int>(imatrix, free_imatrix);
}

struct TensorBounds {
    int rlo, rhi, clo, chi, klo, khi;
};

TEST(F3tensor, LayerVariesFastestInOneElementBlock) {
    const TensorBounds cases[] = {
        {0, 3, 0, 3, -1, 4},  // the accumulators' shape: slot -1 first in every run
        {1, 1, 1, 1, 0, 0},
        {2, 4, -1, 1, 3, 5},
        {0, 2, 0, 1, 1, 0},  // no layer at all
    };
    for (const TensorBounds& c : cases) {
        SCOPED_TRACE(testing::Message() << "f3tensor(" << c.rlo << ", " << c.rhi << ", " << c.clo
                                        << ", " << c.chi << ", " << c.klo << ", " << c.khi << ")");
        const std::int64_t nr = c.rhi - c.rlo + 1;
        const std::int64_t nc = c.chi - c.clo + 1;
        const std::int64_t nk = c.khi - c.klo + 1;
        const std::size_t before = allocated_bytes();
        float*** t = f3tensor(c.rlo, c.rhi, c.clo, c.chi, c.klo, c.khi);
        ASSERT_NE(t, nullptr);
        float** const* rows = &t[c.rlo] - 1;
        float* const* columns = &t[c.rlo][c.clo] - 1;
        const float* elements = &t[c.rlo][c.clo][c.klo] - 1;
        expect_block(rows, nr + 1);
        expect_block(columns, nr * nc + 1);
        expect_block(elements, nr * nc * nk + 1);
        EXPECT_EQ(allocated_bytes() - before,
                  static_cast<std::size_t>(nr + 1) * sizeof(float**) +
                      static_cast<std::size_t>(nr * nc + 1) * sizeof(float*) +
                      static_cast<std::size_t>(nr * nc * nk + 1) * sizeof(float));
        // Walking i, j, k in order visits the element block entry by entry,
        // so the element after t[i][j][khi] is t[i][j+1][klo] and the one
        // after t[i][chi][khi] is t[i+1][clo][klo].
        const float* expected = elements + 1;
        float value = 0.0f;
        for (int i = c.rlo; i <= c.rhi; ++i) {
            EXPECT_EQ(&t[i][c.clo], columns + 1 + (i - c.rlo) * nc);
            for (int j = c.clo; j <= c.chi; ++j) {
                for (int k = c.klo; k <= c.khi; ++k) {
                    EXPECT_EQ(&t[i][j][k], expected++);
                    t[i][j][k] = value++;
                }
            }
        }
        value = 0.0f;
        for (int i = c.rlo; i <= c.rhi; ++i) {
            for (int j = c.clo; j <= c.chi; ++j) {
                for (int k = c.klo; k <= c.khi; ++k) {
                    EXPECT_EQ(t[i][j][k], value++);
                }
            }
        }
        free_f3tensor(t, c.rlo, c.rhi - 7, c.clo, INT_MAX, c.klo, INT_MIN);
        EXPECT_EQ(allocated_bytes(), before);
    }
}

// Ranges outside what the arrays serve, counts beyond any address space, and
// blocks too large for the system allocator (taken after the smaller ones,
// which must then be given back): null, with nothing left allocated.
TEST(OffsetArrays, ImpossibleSizesGiveNullAndHoldNothing) {
    const std::size_t before = allocated_bytes();
    EXPECT_EQ(dvector(5, 3), nullptr);
    EXPECT_EQ(dvector(INT_MAX, INT_MIN), nullptr);

    EXPECT_EQ(dmatrix(1, 0, 1, 3), nullptr);
    EXPECT_EQ(dmatrix(1, 3, 1, -1), nullptr);
    EXPECT_EQ(dmatrix(INT_MIN, INT_MAX, INT_MIN, INT_MAX), nullptr);  // 2^64 elements
    EXPECT_EQ(dmatrix(1, 1 << 20, INT_MIN, INT_MAX), nullptr);        // 2^55 bytes
    EXPECT_EQ(imatrix(0, -1, 0, 0), nullptr);
    EXPECT_EQ(imatrix(1, 1 << 20, INT_MIN, INT_MAX), nullptr);

    EXPECT_EQ(f3tensor(0, -1, 0, 1, 0, 1), nullptr);
    EXPECT_EQ(f3tensor(0, 1, 0, -1, 0, 1), nullptr);
    EXPECT_EQ(f3tensor(0, 1, 0, 1, 0, -2), nullptr);
    EXPECT_EQ(f3tensor(INT_MIN, INT_MAX, INT_MIN, INT_MAX, 0, 0), nullptr);
    EXPECT_EQ(f3tensor(1, 1 << 20, INT_MIN, INT_MAX, 0, 0), nullptr);  // column pointers fail
    EXPECT_EQ(f3tensor(1, 1 << 20, 1, 16, INT_MIN, INT_MAX), nullptr);  // elements fail
    EXPECT_EQ(allocated_bytes(), before);

    // A null handle is released as nothing.
    free_dvector(nullptr, 1);
    free_dmatrix(nullptr, 0, 1, 0, 1);
    free_imatrix(nullptr, 0, 1, 0, 1);
    free_f3tensor(nullptr, 0, 1, 0, 1, -1, 1);
}

}  // namespace
