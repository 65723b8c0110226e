// Arbitrary tree lists through the checks and the tree routines, in the
// order and with the buffers the cophen entry gives them.
//
// Input layout (see fuzz_input.h for how values are read):
//   ROOT, MAXNODE, ENDOFCLADE        integer() each
//   ANC                               count(255) rows, integer() each
//   DES                               count(255) rows, integer() each
//   EDGES                             count(255) values, real() each
//   COPHEN length                     byte: 0 mod 3 gives (ROOT - 1)^2, 1 a
//                                     count(4232), 2 (ROOT - 1)^2 + byte % 8;
//                                     a square beyond 65^2 falls back to a count
//   COPHEN start values               byte: odd reads real() for each, even zeros
//
// Beyond what the sanitizers catch, the run must keep the entry's contract:
// only the documented exceptions, a symmetric result with a zero diagonal,
// and the positions past (ROOT - 1)^2 left as given.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tree_distances.h"

namespace {

constexpr std::size_t max_rows = 255;
constexpr std::int64_t max_tips = 65;
constexpr std::size_t max_cophen = max_tips * max_tips + 7;

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "contract broken: %s%s\n", what, detail);
    std::abort();
}

std::size_t cophen_length(FuzzInput& in, int root) {
    const std::uint8_t mode = in.byte();
    const std::int64_t n = root > 1 ? static_cast<std::int64_t>(root) - 1 : 0;
    if (n <= max_tips && mode % 3 != 1) {
        const auto square = static_cast<std::size_t>(n * n);
        return mode % 3 == 0 ? square : square + in.byte() % 8;
    }
    return in.count(max_cophen);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_result(int root, const std::vector<double>& given,
                  const std::vector<double>& cophenetic) {
    if (cophenetic.size() != given.size()) fail("the result changed length", "");
    const std::size_t n = root > 1 ? static_cast<std::size_t>(root) - 1 : 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!same_bits(cophenetic[i * n + i], 0.0)) fail("diagonal not +0.0", "");
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!same_bits(cophenetic[i * n + j], cophenetic[j * n + i])) {
                fail("result not symmetric", "");
            }
        }
    }
    for (std::size_t k = n * n; k < given.size(); ++k) {
        if (!same_bits(cophenetic[k], given[k])) fail("a value past the matrix changed", "");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const int root = in.integer();
    const int maxnode = in.integer();
    const int endofclade = in.integer();
    std::vector<int> anc(in.count(max_rows));
    for (int& a : anc) a = in.integer();
    std::vector<int> des(in.count(max_rows));
    for (int& d : des) d = in.integer();
    std::vector<double> edges(in.count(max_rows));
    for (double& e : edges) e = in.real();
    std::vector<double> vcv(cophen_length(in, root), 0.0);
    if (in.byte() % 2 == 1) {
        for (double& v : vcv) v = in.real();
    }

    const std::vector<double> given = vcv;
    std::vector<double> sortededges(edges.size(), 0.0);
    std::vector<double> cophenetic = vcv;
    if (!tree_list_problem(root, maxnode, endofclade, anc, des, edges.size(), vcv.size())
             .empty()) {
        return 0;
    }
    try {
        sortedges(edges, sortededges, des);
        vcv_internal(maxnode, root, endofclade, anc, des, sortededges, vcv);
        vcv_to_cophenetic(root, vcv, cophenetic);
    } catch (const std::out_of_range& e) {
        if (std::string(e.what()) != "vector::_M_range_check") fail("out_of_range: ", e.what());
        return 0;
    } catch (const std::length_error& e) {
        if (std::string(e.what()) != "vector::reserve") fail("length_error: ", e.what());
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (const std::exception& e) {
        fail("undocumented exception: ", e.what());
    }
    check_result(root, given, cophenetic);
    return 0;
}
