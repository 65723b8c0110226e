#include "tree_distances.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace {

// Same message as libstdc++'s at() minus the index details it appends, so
// that what callers see does not depend on the library version.
[[noreturn]] void fail_range_check() { throw std::out_of_range("vector::_M_range_check"); }

template <typename T>
const T& checked(const std::vector<T>& v, std::int64_t pos) {
    if (pos < 0 || static_cast<std::uint64_t>(pos) >= v.size()) fail_range_check();
    return v[static_cast<std::size_t>(pos)];
}

}  // namespace

void sortedges(const std::vector<double>& edges, std::vector<double>& sortededges,
               const std::vector<int>& des) {
    if (sortededges.empty()) return;
    for (std::size_t p = 0; p < sortededges.size(); ++p) {
        const std::int64_t node = static_cast<std::int64_t>(p) + 1;
        for (std::size_t r = 0; r < des.size(); ++r) {
            if (des[r] == node) sortededges[p] = checked(edges, static_cast<std::int64_t>(r));
        }
    }
}

void gatherdescendants(const int& node, const int& root, const int& endofclade,
                       std::vector<int>& tips, const std::vector<int>& anc,
                       const std::vector<int>& des) {
    // Copied first: the references may alias elements of `tips`.
    const int top = node;
    const int top_root = root;
    const int rows = endofclade;
    if (rows <= 0) return;

    // An explicit stack instead of recursion: a caterpillar tree of a few
    // thousand tips would otherwise exhaust the thread's stack. Each frame is
    // a clade being gathered and the row its scan resumes at.
    struct Frame {
        int node;
        int next_row;
    };
    std::vector<Frame> stack{{top, 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        // Every row from anc.size() on fails its bounds test, so the search
        // for the next matching ancestor can run untested up to there.
        const int scan_end =
            static_cast<int>(std::min<std::int64_t>(rows, static_cast<std::int64_t>(anc.size())));
        int r = frame.next_row;
        while (r < scan_end && anc[static_cast<std::size_t>(r)] != frame.node) ++r;
        if (r == rows) {
            stack.pop_back();
            continue;
        }
        if (r == scan_end) fail_range_check();
        frame.next_row = r + 1;
        const int d = checked(des, r);
        if (d > top_root) {
            stack.push_back({d, 0});  // invalidates `frame`, which is not used again
        } else {
            tips.push_back(d);
        }
    }
}

void descend_vcv(const int& node, const double& edgelength, const int& root,
                 const int& endofclade, const std::vector<int>& anc,
                 const std::vector<int>& des, std::vector<double>& vcv) {
    // Copied first: edgelength may alias an element of vcv.
    const int clade = node;
    const double length = edgelength;
    const int top_root = root;
    const int rows = endofclade;

    const std::int64_t capacity = static_cast<std::int64_t>(top_root) - 1;
    if (capacity < 0) throw std::length_error("vector::reserve");
    std::vector<int> tips;
    tips.reserve(static_cast<std::size_t>(capacity));  // a whole tree's tips: no regrowth
    gatherdescendants(clade, top_root, rows, tips, anc, des);

    // 32-bit positions: callers guarantee N * N fits.
    const int stride = top_root - 1;
    const std::size_t n = tips.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const int a = tips[i];
        for (std::size_t j = i + 1; j < n; ++j) {
            const int b = tips[j];
            const int pos = (a - 1) * stride + (b - 1);
            const double v = vcv[static_cast<std::size_t>(pos)] + length;
            vcv[static_cast<std::size_t>(pos)] = v;
            vcv[static_cast<std::size_t>((b - 1) * stride + (a - 1))] = v;
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        const int t = tips[k];
        vcv[static_cast<std::size_t>((t - 1) * stride + (t - 1))] += length;
    }
}

void vcv_internal(const int& maxnode, const int& root, const int& endofclade,
                  const std::vector<int>& anc, const std::vector<int>& des,
                  const std::vector<double>& sortededges, std::vector<double>& vcv) {
    const int last = maxnode;
    const int top_root = root;
    const int rows = endofclade;

    // 64-bit so that root + 1 and the step past maxnode cannot overflow.
    for (std::int64_t k = static_cast<std::int64_t>(top_root) + 1; k <= last; ++k) {
        const double length = checked(sortededges, k - 1);
        descend_vcv(static_cast<int>(k), length, top_root, rows, anc, des, vcv);
    }
    if (top_root <= 1) return;
    for (std::int64_t t = 1; t < top_root; ++t) {
        const double length = checked(sortededges, t - 1);
        vcv[static_cast<std::size_t>((t - 1) * top_root)] += length;
    }
}

void vcv_to_cophenetic(const int& root, std::vector<double>& vcv,
                       std::vector<double>& cophenetic) {
    const std::int64_t n = static_cast<std::int64_t>(root) - 1;
    if (n <= 0) return;
    // Only the upper triangle of vcv is read, so vcv and cophenetic may be
    // the same array.
    for (std::int64_t i = 0; i + 1 < n; ++i) {
        for (std::int64_t j = i + 1; j < n; ++j) {
            const double upper = vcv[static_cast<std::size_t>(i * n + j)];
            const double d = (vcv[static_cast<std::size_t>(j * (n + 1))] +
                              vcv[static_cast<std::size_t>(i * (n + 1))]) -
                             (upper + upper);
            cophenetic[static_cast<std::size_t>(i * n + j)] = d;
            cophenetic[static_cast<std::size_t>(j * n + i)] = d;
        }
    }
    for (std::int64_t t = 0; t < n; ++t) cophenetic[static_cast<std::size_t>(t * (n + 1))] = 0.0;
}
