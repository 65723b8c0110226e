#include "legacy_tree_routines.h"

#include "../cophenetic.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

// Same message as libstdc++'s at() minus the index details it appends, so
// that what callers see does not depend on the library version.
[[noreturn]] void fail_range_check() { throw std::out_of_range("vector::_M_range_check"); }

template <typename T>
const T& checked(const std::vector<T>& v, std::int64_t pos) {
    if (pos < 0 || static_cast<std::uint64_t>(pos) >= v.size()) fail_range_check();
    return v[static_cast<std::size_t>(pos)];
}

// The poll of the run under way on this thread, if its caller installed one.
thread_local Poller* literal_poller = nullptr;

// Counts `done` units of work of the routines; throws Interrupted when the
// installed poll says stop.
void count_literal_work(std::size_t done) {
    if (literal_poller != nullptr && literal_poller->stop(done)) throw Interrupted();
}

}  // namespace

LiteralRoutinesPoll::LiteralRoutinesPoll(const InterruptPoll& poll)
    : poll_(poll), poller_(poll_), outer_(literal_poller) {
    literal_poller = &poller_;
}

LiteralRoutinesPoll::~LiteralRoutinesPoll() { literal_poller = outer_; }

void sortedges(const std::vector<double>& edges, std::vector<double>& sortededges,
               const std::vector<int>& des) {
    // One pass over the rows with the effect of filling slot after slot, each
    // from every row naming its node: a slot ends up with its last naming
    // row's length, and the fill stops at the first slot (not the first row)
    // named by a row that has no length. That slot keeps the lengths of the
    // rows before, which all come before any row without a length, and later
    // slots are never reached.
    const std::size_t slots = sortededges.size();
    if (slots == 0) return;
    std::size_t failing = slots;
    for (std::size_t r = edges.size(); r < des.size(); ++r) {
        const int d = des[r];
        if (d >= 1 && static_cast<std::size_t>(d) <= slots) {
            failing = std::min(failing, static_cast<std::size_t>(d) - 1);
        }
    }
    const std::size_t with_length = std::min(edges.size(), des.size());
    for (std::size_t r = 0; r < with_length; ++r) {
        const int d = des[r];
        if (d < 1) continue;
        const std::size_t slot = static_cast<std::size_t>(d) - 1;
        if (slot < slots && slot <= failing) sortededges[slot] = edges[r];
    }
    if (failing < slots) fail_range_check();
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
        const int scan_start = frame.next_row;
        int r = scan_start;
        while (r < scan_end && anc[static_cast<std::size_t>(r)] != frame.node) ++r;
        count_literal_work(static_cast<std::size_t>(r - scan_start) + 1);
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
        count_literal_work(n - i - 1);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const int t = tips[k];
        vcv[static_cast<std::size_t>((t - 1) * stride + (t - 1))] += length;
    }
    count_literal_work(n);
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
        count_literal_work(static_cast<std::size_t>(n - i - 1));
    }
    for (std::int64_t t = 0; t < n; ++t) cophenetic[static_cast<std::size_t>(t * (n + 1))] = 0.0;
}

namespace {

// How the literal gathering of one clade ends.
enum class Gathering { completes, throws, cycles };

// The rows that gathering scans (0 .. min(endofclade, anc.size()) - 1), grouped
// by ancestor and kept in row order, for the ancestors above the root, which
// are the only nodes ever gathered.
struct RowsByNode {
    std::vector<int> nodes;               // distinct ancestors, ascending
    std::vector<std::size_t> first;       // rows of nodes[i]: row[first[i] .. first[i + 1])
    std::vector<int> row;

    RowsByNode(int root, std::size_t n_scanned, const std::vector<int>& anc) {
        std::vector<std::pair<int, int>> keyed;
        for (std::size_t r = 0; r < n_scanned; ++r) {
            if (anc[r] > root) keyed.emplace_back(anc[r], static_cast<int>(r));
        }
        std::sort(keyed.begin(), keyed.end());
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            if (i == 0 || keyed[i].first != keyed[i - 1].first) {
                nodes.push_back(keyed[i].first);
                first.push_back(i);
            }
            row.push_back(keyed[i].second);
        }
        first.push_back(keyed.size());
    }

    // Index of `node` in `nodes`, or -1 when no scanned row starts at it.
    std::int64_t find(int node) const {
        const auto it = std::lower_bound(nodes.begin(), nodes.end(), node);
        if (it == nodes.end() || *it != node) return -1;
        return it - nodes.begin();
    }
};

}  // namespace

std::string tree_list_problem(int root, int maxnode, int endofclade,
                              const std::vector<int>& anc, const std::vector<int>& des,
                              std::size_t n_edges, std::size_t n_cophen) {
    const std::int64_t n_tips = static_cast<std::int64_t>(root) - 1;
    if (n_tips >= 1) {
        const std::int64_t cells = n_tips * n_tips;
        if (cells > std::numeric_limits<std::int32_t>::max()) {
            return "too many tips: " + std::to_string(n_tips) + " tips need " +
                   std::to_string(cells) + " matrix entries, more than " +
                   std::to_string(std::numeric_limits<std::int32_t>::max());
        }
        if (n_cophen < static_cast<std::uint64_t>(cells)) {
            return "COPHEN has " + std::to_string(n_cophen) + " values but the tree's " +
                   std::to_string(n_tips) + (n_tips == 1 ? " tip needs " : " tips need ") +
                   std::to_string(cells);
        }
    }
    // sortedges fails before anything is gathered when a row beyond EDGES
    // names a node that has a slot.
    for (std::size_t r = n_edges; r < des.size(); ++r) {
        if (des[r] >= 1 && static_cast<std::uint64_t>(des[r]) <= n_edges) return "";
    }
    // A negative root fails on its first slot, root 0 on the tip list's reservation.
    if (root < 1) return "";

    const std::size_t n_scanned =
        endofclade <= 0 ? 0 : std::min(static_cast<std::size_t>(endofclade), anc.size());
    // A scan that runs past anc fails the moment any clade's scan is complete.
    const bool scan_overruns = endofclade > 0 && static_cast<std::size_t>(endofclade) > anc.size();
    const RowsByNode rows(root, n_scanned, anc);

    // Each node's clade is explored once, however often it is met again: a
    // repeat only repeats tips already checked and cannot close a cycle that
    // the first visit did not.
    enum : char { unseen, on_path, done };
    std::vector<char> state(rows.nodes.size(), unseen);
    struct Frame {
        std::size_t node;  // index into rows.nodes
        std::size_t next;  // next index into rows.row
    };
    std::vector<Frame> path;
    std::string bad_tip;     // first descendant met that is neither node nor tip
    std::string cycle_node;  // node at which a cycle closes

    // Rows that reach a clade by more than one path make gathering walk it
    // once per path. A few repeats are harmless, but a chain of such clades
    // doubles the walk at every link, which no memory holds and no user
    // waits for. walk[i] counts the steps of one gathering of the clade of
    // rows.nodes[i] once it is explored: its own visit, a tip for each tip
    // row, the walk of each clade below (one visit for a clade without rows).
    constexpr std::uint64_t no_end = std::uint64_t{1} << 62;
    const auto add = [no_end](std::uint64_t a, std::uint64_t b) { return std::min(a + b, no_end); };
    std::vector<std::uint64_t> walk(rows.nodes.size(), 0);
    const auto steps_of_row = [&](std::size_t i) -> std::uint64_t {
        const int d = des[static_cast<std::size_t>(rows.row[i])];
        const std::int64_t child = d > root ? rows.find(d) : -1;
        return child < 0 ? 1 : walk[static_cast<std::size_t>(child)];
    };
    // The steps taken so far by the gathering under way, up to where it
    // stopped: each frame's rows before its current one, which the next
    // frame on the path stands for.
    const auto steps_under_way = [&] {
        std::uint64_t steps = 0;
        for (std::size_t f = 0; f < path.size(); ++f) {
            const std::size_t end = f + 1 < path.size() ? path[f].next - 1 : path[f].next;
            steps = add(steps, 1);
            for (std::size_t i = rows.first[path[f].node]; i < end; ++i) {
                steps = add(steps, steps_of_row(i));
            }
        }
        return steps;
    };

    // Explores the clade of rows.nodes[start] as gathering would, up to where
    // gathering would fail or loop.
    auto gather = [&](std::size_t start) {
        state[start] = on_path;
        path.push_back({start, rows.first[start]});
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.next == rows.first[frame.node + 1]) {
                if (scan_overruns) return Gathering::throws;
                state[frame.node] = done;
                std::uint64_t steps = 1;
                for (std::size_t i = rows.first[frame.node]; i < frame.next; ++i) {
                    steps = add(steps, steps_of_row(i));
                }
                walk[frame.node] = steps;
                path.pop_back();
                continue;
            }
            if (static_cast<std::size_t>(rows.row[frame.next]) >= des.size()) {
                return Gathering::throws;
            }
            const int d = des[static_cast<std::size_t>(rows.row[frame.next++])];
            if (d <= root) {
                if ((d < 1 || d > n_tips) && bad_tip.empty()) {
                    bad_tip = "descendant " + std::to_string(d) + " of node " +
                              std::to_string(rows.nodes[frame.node]) + " is not a tip number" +
                              (n_tips >= 1 ? " in 1.." + std::to_string(n_tips)
                                           : std::string(": the tree has no tips"));
                }
                continue;
            }
            const std::int64_t child = rows.find(d);
            if (child < 0) {  // a clade without rows
                if (scan_overruns) return Gathering::throws;
                continue;
            }
            const auto c = static_cast<std::size_t>(child);
            if (state[c] == on_path) {
                cycle_node = std::to_string(d);
                return Gathering::cycles;
            }
            if (state[c] == unseen) {
                state[c] = on_path;
                path.push_back({c, rows.first[c]});  // invalidates `frame`
            }
        }
        return Gathering::completes;
    };

    // Each gathering of one of the M internal nodes of a tree of N tips
    // visits at most M clades and lists at most N tips. Rows whose gathering
    // takes more steps than that in all, and more than a few thousand (which
    // any run gets through at once), are refused, even where the run would
    // fail once it got through them.
    std::uint64_t steps = 0;
    std::uint64_t n_gathered = 0;
    const auto too_long = [&] {
        const std::uint64_t limit = std::max<std::uint64_t>(
            (static_cast<std::uint64_t>(std::max<std::int64_t>(n_tips, 0)) + n_gathered) *
                n_gathered,
            std::uint64_t{1} << 12);
        if (steps <= limit) return std::string();
        return "the edge rows reach some clades by more than one path: gathering them would take "
               "more than " + std::to_string(limit) + " steps";
    };

    // The nodes vcv_internal gathers, up to the first without a slot.
    for (std::int64_t k = static_cast<std::int64_t>(root) + 1;
         k <= maxnode && static_cast<std::uint64_t>(k - 1) < n_edges; ++k) {
        const std::int64_t index = rows.find(static_cast<int>(k));
        if (index < 0) {
            if (scan_overruns) return too_long();
            continue;
        }
        const auto node = static_cast<std::size_t>(index);
        ++n_gathered;
        if (state[node] != done) {
            switch (gather(node)) {
                case Gathering::throws:
                    steps = add(steps, steps_under_way());
                    return too_long();
                case Gathering::cycles:
                    return "the edge rows contain a cycle through node " + cycle_node;
                case Gathering::completes:
                    if (!bad_tip.empty()) return bad_tip;
                    break;
            }
        }
        steps = add(steps, walk[node]);
    }
    return too_long();
}

namespace {

bool positive_zeros(const double* values, std::size_t count) {
    const std::array<double, 512> zeros{};
    for (std::size_t k = 0; k < count; k += zeros.size()) {
        const std::size_t chunk = std::min(zeros.size(), count - k);
        if (std::memcmp(values + k, zeros.data(), chunk * sizeof(double)) != 0) return false;
    }
    return true;
}

}  // namespace

PlainTreeRun plain_tree_cophenetic(int root, int maxnode, int endofclade,
                                   const std::vector<int>& anc, const std::vector<int>& des,
                                   const std::vector<double>& sortededges, const double* cophen,
                                   std::size_t n_cophen, double* cophenetic,
                                   const InterruptPoll& poll) {
    if (root < 2 || maxnode < root) return PlainTreeRun::not_plain;
    const auto n = static_cast<std::size_t>(root) - 1;
    const std::size_t cells = n * n;
    if (cells > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        n_cophen < cells || sortededges.size() < static_cast<std::size_t>(maxnode) ||
        endofclade != maxnode - 1) {
        return PlainTreeRun::not_plain;
    }
    const auto rows = static_cast<std::size_t>(endofclade);
    if (anc.size() < rows || des.size() < rows) return PlainTreeRun::not_plain;
    // The two sides of the matrix are formed apart here, where the routines
    // copy one value to both: given NaN lengths of different payloads, the
    // order of the operands would decide which NaN each side shows.
    for (std::size_t k = 0; k < static_cast<std::size_t>(maxnode); ++k) {
        if (k != n && std::isnan(sortededges[k])) return PlainTreeRun::not_plain;
    }

    Poller poller(poll);
    if (poller.stop(0)) return PlainTreeRun::interrupted;
    // The buffer is read before anything is written: it may be the result.
    for (std::size_t row = 0; row < n; ++row) {
        if (!positive_zeros(cophen + row * n, n)) return PlainTreeRun::not_plain;
        if (poller.stop(n)) return PlainTreeRun::interrupted;
    }
    // On a zero-started vcv the routines' entries are the heights that the
    // package's own distances are formed from, summed in the same order.
    const phylopart::TreeEdges tree{n, static_cast<std::size_t>(maxnode) - n, anc.data(),
                                    des.data()};
    switch (phylopart::tip_distances_by_node(tree, sortededges.data(),
                                             phylopart::DistanceLayout::matrix, cophenetic,
                                             poller)) {
        case phylopart::CopheneticStatus::not_a_tree:
            return PlainTreeRun::not_plain;
        case phylopart::CopheneticStatus::interrupted:
            return PlainTreeRun::interrupted;
        case phylopart::CopheneticStatus::ok:
            break;
    }
    if (cophenetic != cophen) std::copy(cophen + cells, cophen + n_cophen, cophenetic + cells);
    return PlainTreeRun::computed;
}
