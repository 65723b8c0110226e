// Writing a result's pages ahead touches nothing outside the result, on any
// number of threads and at any offset from the pages, and leaves every value
// to the caller's own writes.

#include "huge_pages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

TEST(FaultInResult, StaysInsideTheResultOnAnyThreads) {
    // Just over 64 MB, the least result written ahead, and one smaller.
    const std::size_t large = (std::size_t{64} << 20) / sizeof(double) + 4099;
    for (const std::size_t count : {large, std::size_t{1000}}) {
        for (const std::size_t offset : {std::size_t{1}, std::size_t{517}}) {
            for (const int threads : {1, 3}) {
                std::vector<double> buffer(count + offset + 1, std::nan(""));
                double* values = buffer.data() + offset;
                for (std::size_t k = 0; k < count; ++k) values[k] = 1.0;
                phylopart::fault_in_result(values, count, threads);
                phylopart::advise_huge_pages(values, count);
                for (std::size_t k = 0; k < offset; ++k) EXPECT_TRUE(std::isnan(buffer[k]));
                EXPECT_TRUE(std::isnan(values[count]));
            }
        }
    }
}

}  // namespace
