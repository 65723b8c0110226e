// Arbitrary tree lists through the checks and the tree routines, in the
// order and with the buffers the cophen entry gives them: tree_list_problem,
// sortedges, then plain_tree_cophenetic, and vcv_internal with
// vcv_to_cophenetic for what is not a plain tree.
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
//   plain run                         byte: bit 0 writes the result over COPHEN
//                                     itself; the other bits, when not all 0,
//                                     stop the run at that poll (polling every
//                                     few entries)
//
// Beyond what the sanitizers catch, the run must keep the entry's contract:
// only the documented exceptions, a symmetric result with a zero diagonal,
// the positions past (ROOT - 1)^2 left as given, and a plain tree computed
// to the same values as the routines compute it (NaN payloads apart, but NA
// told from NaN, as R does).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "legacy_tree_routines.h"

namespace {

constexpr std::size_t max_rows = 255;
constexpr std::int64_t max_tips = 65;
constexpr std::size_t max_cophen = max_tips * max_tips + 7;

[[noreturn]] void fail(const char* what, const char* detail = "") {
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

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// R's NA is the NaN whose low word is 1954; R tells it from any other NaN
// and sees no other part of a NaN's payload.
bool is_r_na(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return std::isnan(v) && (bits & 0xffffffffULL) == 1954;
}

// The same value as R sees it: the same bits, or two NaN both NA or both not.
bool same_value(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return is_r_na(a) == is_r_na(b);
    return same_bits(a, b);
}

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!same_value(a[k], b[k])) return false;
    }
    return true;
}

void check_result(int root, const std::vector<double>& given,
                  const std::vector<double>& cophenetic) {
    if (cophenetic.size() != given.size()) fail("the result changed length");
    const std::size_t n = root > 1 ? static_cast<std::size_t>(root) - 1 : 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!same_bits(cophenetic[i * n + i], 0.0)) fail("diagonal not +0.0");
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!same_value(cophenetic[i * n + j], cophenetic[j * n + i])) {
                fail("result not symmetric");
            }
        }
    }
    for (std::size_t k = n * n; k < given.size(); ++k) {
        if (!same_value(cophenetic[k], given[k])) fail("a value past the matrix changed");
    }
}

// The routines' own way: false when they fail, as they may, with one of
// the exceptions they document.
bool run_routines(int root, int maxnode, int endofclade, const std::vector<int>& anc,
                  const std::vector<int>& des, const std::vector<double>& sortededges,
                  std::vector<double>& vcv, std::vector<double>& cophenetic) {
    try {
        vcv_internal(maxnode, root, endofclade, anc, des, sortededges, vcv);
        vcv_to_cophenetic(root, vcv, cophenetic);
        return true;
    } catch (const std::out_of_range& e) {
        if (std::string(e.what()) != "vector::_M_range_check") fail("out_of_range: ", e.what());
    } catch (const std::length_error& e) {
        if (std::string(e.what()) != "vector::reserve") fail("length_error: ", e.what());
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        fail("undocumented exception: ", e.what());
    }
    return false;
}

struct Countdown {
    int polls_left;
};

bool interrupt_when_done(void* data) { return --static_cast<Countdown*>(data)->polls_left < 0; }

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
    const std::size_t n_cophen = cophen_length(in, root);
    std::vector<double> given(n_cophen, 0.0);
    if (in.byte() % 2 == 1) {
        for (double& v : given) v = in.real();
    }
    const std::uint8_t plain_mode = in.byte();

    if (!tree_list_problem(root, maxnode, endofclade, anc, des, edges.size(), n_cophen).empty()) {
        return 0;
    }
    std::vector<double> sortededges(edges.size(), 0.0);
    try {
        sortedges(edges, sortededges, des);
    } catch (const std::out_of_range& e) {
        if (std::string(e.what()) != "vector::_M_range_check") fail("out_of_range: ", e.what());
        return 0;
    }

    // The entry hands over R's fresh, unwritten result vector; a NaN that
    // no arithmetic makes stands for its contents.
    const double unwritten = [] {
        const std::uint64_t bits = 0x7ff4dead0000beefULL;
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }();
    const bool in_place = plain_mode % 2 == 1;
    Countdown countdown{plain_mode / 2 - 1};
    InterruptPoll poll;
    if (plain_mode / 2 != 0) {
        poll.interrupted = interrupt_when_done;
        poll.data = &countdown;
        poll.every = 1 + plain_mode % 16;
    }
    std::vector<double> plain = in_place ? given : std::vector<double>(n_cophen, unwritten);
    const std::vector<double> before = plain;
    const PlainTreeRun run =
        plain_tree_cophenetic(root, maxnode, endofclade, anc, des, sortededges,
                              in_place ? plain.data() : given.data(), n_cophen, plain.data(), poll);
    if (run == PlainTreeRun::interrupted) {
        if (poll.interrupted == nullptr) fail("a run without a poll was interrupted");
        return 0;
    }
    if (run == PlainTreeRun::not_plain && !same_bits(plain, before)) {
        fail("a tree list found not plain had its result written");
    }

    std::vector<double> vcv = given;
    std::vector<double> cophenetic = given;
    const bool computed = run_routines(root, maxnode, endofclade, anc, des, sortededges, vcv,
                                       cophenetic);
    if (run == PlainTreeRun::computed) {
        if (!computed) fail("a plain tree fails in the routines");
        check_result(root, given, plain);
        if (!same_values(plain, cophenetic)) fail("a plain tree's result differs from the routines'");
    }
    if (computed) check_result(root, given, cophenetic);
    return 0;
}
