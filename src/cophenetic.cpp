#include "cophenetic.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace phylopart {

namespace {

// The internal nodes on the path from the root (excluded) down to the node
// being visited, sorted by node number, with the sums of their lengths in
// that order: sums_[j] is +0.0 plus the lengths of nodes_[0 .. j), added one
// by one, so sums_.back() is the height of the path's last node.
//
// A node entering the path goes to its place and only the sums from there on
// are formed again, from the same values in the same order. Where node
// numbers grow from the root down (the usual numbering) the place is the end
// and this is the single addition s(child) = s(parent) + length(child);
// where they do not, the sums of the nodes numbered above the new one are
// redone, fewer additions than the path is long.
class SortedPath {
public:
    explicit SortedPath(const double* node_lengths) : lengths_(node_lengths), sums_{0.0} {}

    double sum() const { return sums_.back(); }

    // Appends `node` below the current last node; returns the additions made.
    std::size_t enter(int node) {
        std::size_t place = nodes_.size();
        nodes_.push_back(node);
        while (place > 0 && nodes_[place - 1] > node) {
            nodes_[place] = nodes_[place - 1];
            --place;
        }
        nodes_[place] = node;
        places_.push_back(place);
        sums_.push_back(0.0);
        return resum(place);
    }

    // Takes the last node entered off again; returns the additions made.
    std::size_t leave() {
        const std::size_t place = places_.back();
        places_.pop_back();
        nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(place));
        sums_.pop_back();
        return resum(place);
    }

private:
    std::size_t resum(std::size_t from) {
        for (std::size_t j = from; j < nodes_.size(); ++j) {
            sums_[j + 1] = sums_[j] + lengths_[static_cast<std::size_t>(nodes_[j]) - 1];
        }
        return nodes_.size() - from;
    }

    const double* lengths_;
    std::vector<int> nodes_;
    std::vector<double> sums_;
    std::vector<std::size_t> places_;  // where each node on the path was put
};

// The tree with its tips in depth-first order, so that every clade's tips
// lie side by side, and the heights.
struct Layout {
    std::vector<int> parent;     // by node number; 0 for the root
    std::vector<int> order;      // depth-first position -> tip index (tip number - 1)
    std::vector<int> first;      // by node: its clade's tips are order[first .. end);
    std::vector<int> end;        // a tip's own position is its first
    std::vector<double> height;  // by internal node v: s(v); not set for tips
};

enum class Build { done, not_a_tree, interrupted };

// The status a call ends with when its layout could not be built.
CopheneticStatus failure_of(Build built) {
    return built == Build::not_a_tree ? CopheneticStatus::not_a_tree : CopheneticStatus::interrupted;
}

// Reads the edges as a tree rooted at n_tips + 1; not_a_tree when they are
// not one. height[v] is s(v) for an internal node v; tip heights go to
// tip_height[t - 1].
Build build_layout(const TreeEdges& tree, const double* node_lengths, Poller& poller,
                   Layout& layout, std::vector<double>& tip_height) {
    const int root = static_cast<int>(tree.n_tips) + 1;
    const int maxnode = static_cast<int>(tree.n_tips + tree.n_nodes);
    const auto n_nodes = static_cast<std::size_t>(maxnode);
    const std::size_t rows = n_nodes - 1;
    layout.parent.assign(n_nodes + 1, 0);
    // Children in row order: those of node v are children[start[v] .. start[v + 1]).
    std::vector<std::size_t> start(n_nodes + 2, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const int a = tree.anc[r];
        const int d = tree.des[r];
        if (a < root || a > maxnode || d < 1 || d > maxnode || d == root) return Build::not_a_tree;
        int& parent = layout.parent[static_cast<std::size_t>(d)];
        if (parent != 0) return Build::not_a_tree;
        parent = a;
        ++start[static_cast<std::size_t>(a) + 1];
    }
    for (std::size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
    std::vector<int> children(rows);
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t r = 0; r < rows; ++r) {
            children[next[static_cast<std::size_t>(tree.anc[r])]++] = tree.des[r];
        }
    }

    // Every node but the root has one parent, so the walk from the root meets
    // each node at most once and ends; it reaches them all unless some lie on
    // a cycle of their own.
    layout.order.assign(tree.n_tips, 0);
    layout.first.assign(n_nodes + 1, 0);
    layout.end.assign(n_nodes + 1, 0);
    layout.height.assign(n_nodes + 1, 0.0);
    SortedPath path(node_lengths);
    struct Frame {
        int node;
        std::size_t next;  // index into children
    };
    std::vector<Frame> stack{{root, start[static_cast<std::size_t>(root)]}};
    int position = 0;
    std::size_t reached = 0;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const auto node = static_cast<std::size_t>(frame.node);
        if (frame.next == start[node + 1]) {
            layout.end[node] = position;
            if (frame.node != root && poller.stop(path.leave())) return Build::interrupted;
            stack.pop_back();
            continue;
        }
        const int child = children[frame.next++];
        const auto c = static_cast<std::size_t>(child);
        ++reached;
        layout.first[c] = position;
        if (child < root) {
            layout.order[static_cast<std::size_t>(position++)] = child - 1;
            layout.end[c] = position;
        } else {
            const std::size_t work = path.enter(child);
            layout.height[c] = path.sum();
            stack.push_back({child, start[c]});  // invalidates `frame`
            if (poller.stop(work)) return Build::interrupted;
        }
    }
    if (reached != rows) return Build::not_a_tree;

    tip_height.resize(tree.n_tips);
    for (std::size_t t = 1; t <= tree.n_tips; ++t) {
        tip_height[t - 1] = layout.height[static_cast<std::size_t>(layout.parent[t])] +
                            node_lengths[t - 1];
    }
    return Build::done;
}

// The walk over the tips in number order. For the current tip a it keeps
// twice_[b] = s(m) + s(m), m the most recent common ancestor of a and tip b.
// Going from tip u to tip v changes only the entries inside the clade of
// their common ancestor w: those of the child clade holding u now meet v at
// w, and those on the way from v up to w meet it lower down. Where tips are
// numbered in depth-first order (as trees read from text usually are) each
// step touches a few entries; it never touches more than all.
class Walk {
public:
    Walk(const Layout& layout, std::size_t n_tips) : layout_(layout), twice_(n_tips) {}

    const double* twice() const { return twice_.data(); }

    void start_at(int tip) { climb(tip, 0); }

    void step(int from, int to) {
        const int position = layout_.first[static_cast<std::size_t>(to)];
        int finished = from;
        int meeting = parent(finished);
        while (position < first(meeting) || position >= end(meeting)) {
            finished = meeting;
            meeting = parent(finished);
        }
        fill(first(finished), end(finished), twice_height(meeting));
        climb(to, meeting);
    }

private:
    int parent(int v) const { return layout_.parent[static_cast<std::size_t>(v)]; }
    int first(int v) const { return layout_.first[static_cast<std::size_t>(v)]; }
    int end(int v) const { return layout_.end[static_cast<std::size_t>(v)]; }
    double twice_height(int v) const {
        const double h = layout_.height[static_cast<std::size_t>(v)];
        return h + h;
    }

    void fill(int from, int to, double value) {
        for (int k = from; k < to; ++k) {
            twice_[static_cast<std::size_t>(layout_.order[static_cast<std::size_t>(k)])] = value;
        }
    }

    // Pairs `tip` with the tips that meet it at each node on the way up to
    // `top` (excluded; 0, the root's parent, for the whole way).
    void climb(int tip, int top) {
        for (int child = tip; parent(child) != top;) {
            const int node = parent(child);
            const double value = twice_height(node);
            fill(first(node), first(child), value);
            fill(end(child), end(node), value);
            child = node;
        }
    }

    const Layout& layout_;
    std::vector<double> twice_;  // by tip index
};

}  // namespace

CopheneticStatus tip_distances_by_node(const TreeEdges& tree, const double* node_lengths,
                                       DistanceLayout layout, double* out, Poller& poller) {
    const std::size_t n = tree.n_tips;
    if (n < 1 || tree.n_nodes < 1 ||
        tree.n_nodes > static_cast<std::size_t>(std::numeric_limits<int>::max()) - n) {
        return CopheneticStatus::not_a_tree;
    }
    Layout tree_layout;
    std::vector<double> height;
    const Build built = build_layout(tree, node_lengths, poller, tree_layout, height);
    if (built != Build::done) return failure_of(built);

    // Columns in tip order, each written front to back, so that the result
    // is written once and in memory order. Both layouts form
    // (h(b) + h(a)) - 2 s(m) for b below a; the matrix repeats it above.
    Walk walk(tree_layout, n);
    const double* twice = walk.twice();
    double* column = out;
    for (std::size_t a = 0; a < n; ++a) {
        const int tip = static_cast<int>(a) + 1;
        if (a == 0) {
            walk.start_at(tip);
        } else {
            walk.step(tip - 1, tip);
        }
        const double own = height[a];
        if (layout == DistanceLayout::matrix) {
            for (std::size_t b = 0; b < n; ++b) column[b] = (height[b] + own) - twice[b];
            column[a] = 0.0;
            column += n;
        } else {
            const std::size_t below = n - a - 1;
            for (std::size_t k = 0; k < below; ++k) {
                column[k] = (height[a + 1 + k] + own) - twice[a + 1 + k];
            }
            column += below;
        }
        if (poller.stop(n)) return CopheneticStatus::interrupted;
    }
    return CopheneticStatus::ok;
}

namespace {

// The walk of tip_distances(): the tips in depth-first order (that of the
// layout), once forwards and once backwards. Going forwards, the tips
// already passed are those to the left of the current tip a: each meets a
// at a node m on a's way to the root, and for each such m the tips meeting a
// there lie side by side, left of the child of m that holds a. below_[j], by
// depth-first position, is the path sum from the passed tip at j up to its
// meeting node, so its distance to a is S(m, a) + below_[j], with S(m, a)
// formed on the way up from a. Leaving a clade (its last tip passed) adds
// the length above it to the sums of its tips, so that they reach the next
// meeting node. Backwards the same holds for the tips to the right.
class PathWalk {
public:
    PathWalk(const Layout& layout, const double* node_lengths, std::size_t n_tips, int root)
        : layout_(layout), lengths_(node_lengths), n_(n_tips), root_(root), below_(n_tips) {}

    // Writes the distances from every tip to the tips on one side of it.
    // Rows of the column of tip a go through the depth-first order unless
    // the tips are numbered in it. Tips are taken two at a time: above their
    // common ancestor w both meet the same tips at the same nodes, so that
    // part of their paths is walked once, with two independent sums. The
    // clades that a tip closes add their lengths to their tips' sums as the
    // column is written, in the same pass.
    template <bool forward, bool matrix, bool in_order>
    bool sweep(double* out, Poller& poller) {
        std::fill(below_.begin(), below_.end(), 0.0);
        path_.clear();
        auto position = [this](std::size_t step) { return forward ? step : n_ - 1 - step; };
        for (std::size_t step = 0; step < n_; step += 2) {
            const std::size_t k1 = position(step);
            const auto a1 = static_cast<std::size_t>(layout_.order[k1]);
            follow<forward>(static_cast<int>(a1) + 1, static_cast<int>(k1));
            // w is path_[shared]; a single last tip walks all of its path.
            std::size_t shared = 0;
            const bool two = step + 1 < n_;
            const std::size_t k2 = two ? position(step + 1) : 0;
            if (two) {
                shared = path_.size() - 1;
                while (path_[shared].first > static_cast<int>(k2) || path_[shared].end <= static_cast<int>(k2)) {
                    --shared;
                }
            }
            // The sums are read by the tips still to come only: the last
            // tip closes nothing (all of a caterpillar's clades, at its end).
            closing<forward>(two, k1);
            double* column1 = column<matrix>(out, a1);
            std::size_t written = 0;
            double up1 = 0.0;
            written += walk<matrix, in_order>(column1, a1, up1, shared);
            if (matrix && forward) column1[a1] = 0.0;
            if (!two) {
                if (poller.stop(written + 1)) return false;
                break;
            }
            const auto a2 = static_cast<std::size_t>(layout_.order[k2]);
            follow<forward>(static_cast<int>(a2) + 1, static_cast<int>(k2));
            closing<forward>(step + 2 < n_, k2);
            double* column2 = column<matrix>(out, a2);
            double up2 = 0.0;
            written += walk<matrix, in_order>(column2, a2, up2, shared);
            if (matrix && forward) column2[a2] = 0.0;
            const Step* __restrict path = path_.data();
            const std::size_t depth = path_.size() - 1;
            for (std::size_t i = shared; i > 0; --i) {
                const Step& child = path[i];
                if (child.last) break;
                up1 += child.length;
                up2 += child.length;
                const std::size_t c = depth - i + 1;  // the parent's place in the closing chain
                if (c < closes_.size()) {
                    // Closed by a2: both columns read the sums before they grow.
                    const double* adds = closes_.data() + c;
                    const std::size_t n_adds = closes_.size() - c;
                    written += write<matrix, in_order>(column1, a1, up1, child.lo, child.hi, nullptr, 0);
                    written += write<matrix, in_order>(column2, a2, up2, child.lo, child.hi, adds, n_adds);
                } else {
                    written += write<matrix, in_order>(column1, a1, up1, child.lo, child.hi, nullptr, 0);
                    written += write<matrix, in_order>(column2, a2, up2, child.lo, child.hi, nullptr, 0);
                }
            }
            if (poller.stop(written + 2)) return false;
        }
        return true;
    }

private:
    // A node of the path from the root down to the current tip, with what
    // the sweep reads of it: the length above it and the positions lo .. hi
    // of the tips on the sweep's side that meet the tip at its parent.
    struct Step {
        int node, first, end;
        int lo, hi;
        bool last;  // its clade holds the first (last) tip: none beyond it
        double length;
    };

    // Makes the path end at `tip`, at depth-first position k: the nodes
    // whose clades do not hold it go, the new ones come in from below.
    template <bool forward>
    void follow(int tip, int k) {
        while (!path_.empty() && (path_.back().first > k || path_.back().end <= k)) path_.pop_back();
        const std::size_t top = path_.size();
        const int stop = path_.empty() ? 0 : path_.back().node;
        for (int v = tip; v != stop; v = parent(v)) {
            Step step{v, first(v), end(v), 0, 0, true, 0.0};
            if (v != root_) {
                const int above = parent(v);
                step.lo = forward ? first(above) : end(v);
                step.hi = forward ? first(v) : end(above);
                step.last = forward ? first(v) == 0 : end(v) == static_cast<int>(n_);
                step.length = length(v);
            }
            path_.push_back(step);
        }
        std::reverse(path_.begin() + static_cast<std::ptrdiff_t>(top), path_.end());
    }

    // The clades that the tip at position k (the end of the path) closes on
    // the sweep's side, from the tip up: their lengths in closes_, and the
    // tip's own sum grown by them all. The tips of a closed clade are the
    // tip and those that meet it at the closed nodes above it, so each of
    // those gets its lengths from its node up as its entry is written.
    template <bool forward>
    void closing(bool read_later, std::size_t k) {
        closes_.clear();
        if (!read_later) return;
        for (std::size_t i = path_.size() - 1; i > 0; --i) {
            const Step& v = path_[i];
            if (forward ? v.end != static_cast<int>(k) + 1 : v.first != static_cast<int>(k)) break;
            closes_.push_back(v.length);
        }
        double own = below_[k];
        for (const double l : closes_) own += l;
        below_[k] = own;
    }

    template <bool matrix>
    double* column(double* out, std::size_t a) const {
        return matrix ? out + a * n_ : out + a * n_ - a * (a + 1) / 2;
    }

    // Tip a's column for the nodes of the path from the tip's parent up to
    // path_[to], `up` the path sum from a so far.
    template <bool matrix, bool in_order>
    std::size_t walk(double* column, std::size_t a, double& up, std::size_t to) {
        std::size_t written = 0;
        const Step* __restrict path = path_.data();
        const std::size_t depth = path_.size() - 1;
        for (std::size_t i = depth; i > to; --i) {
            const Step& child = path[i];
            if (child.last) break;
            up += child.length;
            const std::size_t c = depth - i + 1;  // the parent's place in the closing chain
            const bool closed = c < closes_.size();
            written += write<matrix, in_order>(column, a, up, child.lo, child.hi,
                                               closed ? closes_.data() + c : nullptr,
                                               closed ? closes_.size() - c : 0);
        }
        return written;
    }

    int parent(int v) const { return layout_.parent[static_cast<std::size_t>(v)]; }
    int first(int v) const { return layout_.first[static_cast<std::size_t>(v)]; }
    int end(int v) const { return layout_.end[static_cast<std::size_t>(v)]; }
    double length(int v) const { return lengths_[static_cast<std::size_t>(v) - 1]; }

    // The entries of tip a's column for the passed tips at positions
    // lo .. hi, all meeting a at the node whose path sum from a is `up`;
    // then, when that node is closed, their sums grow by the n_adds lengths
    // of the closed clades from it up.
    template <bool matrix, bool in_order>
    std::size_t write(double* __restrict column, std::size_t a, double up, int lo, int hi,
                      const double* adds, std::size_t n_adds) {
        double* __restrict below = below_.data();
        std::size_t written = 0;
        if (in_order) {
            // Rows are positions; the lower triangle holds rows past a only,
            // which only the backward sweep meets.
            const std::size_t skip = matrix ? 0 : a + 1;
            double* __restrict to = column;
            if (n_adds == 0) {
                if (hi - lo == 1) {
                    // A single tip, as at every node of a caterpillar: no loop.
                    to[static_cast<std::size_t>(lo) - skip] = up + below[lo];
                    return 1;
                }
                for (int j = lo; j < hi; ++j) to[static_cast<std::size_t>(j) - skip] = up + below[j];
            } else if (n_adds == 1) {
                const double l = adds[0];
                for (int j = lo; j < hi; ++j) {
                    const double b = below[j];
                    to[static_cast<std::size_t>(j) - skip] = up + b;
                    below[j] = b + l;
                }
            } else {
                for (int j = lo; j < hi; ++j) {
                    double b = below[j];
                    to[static_cast<std::size_t>(j) - skip] = up + b;
                    for (std::size_t m = 0; m < n_adds; ++m) b += adds[m];
                    below[j] = b;
                }
            }
            return static_cast<std::size_t>(hi - lo);
        }
        for (int j = lo; j < hi; ++j) {
            const auto row = static_cast<std::size_t>(layout_.order[static_cast<std::size_t>(j)]);
            double b = below[j];
            if (matrix) {
                column[row] = up + b;
                ++written;
            } else if (row > a) {
                column[row - a - 1] = up + b;
                ++written;
            }
            for (std::size_t m = 0; m < n_adds; ++m) b += adds[m];
            below[j] = b;
        }
        return written;
    }

    const Layout& layout_;
    const double* lengths_;
    std::size_t n_;
    int root_;
    std::vector<double> below_;   // by depth-first position
    std::vector<Step> path_;      // from the root down
    std::vector<double> closes_;  // lengths of the clades the current tip closes, from it up
};

template <bool matrix, bool in_order>
bool both_sweeps(PathWalk& walk, double* out, Poller& poller) {
    // Numbered in depth-first order, the lower triangle has no entries to
    // the left of a tip.
    if ((matrix || !in_order) && !walk.sweep<true, matrix, in_order>(out, poller)) return false;
    return walk.sweep<false, matrix, in_order>(out, poller);
}

}  // namespace

CopheneticStatus tip_distances(const TreeEdges& tree, const double* lengths,
                               DistanceLayout layout, double* out, const InterruptPoll& poll) {
    Poller poller(poll);
    if (poller.stop(0)) return CopheneticStatus::interrupted;
    const std::size_t n = tree.n_tips;
    const std::size_t n_all = n + tree.n_nodes;
    if (n < 1 || tree.n_nodes < 1 ||
        n_all > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return CopheneticStatus::not_a_tree;
    }
    std::vector<double> node_lengths(n_all, 0.0);
    for (std::size_t r = 0; r + 1 < n_all; ++r) {
        const int d = tree.des[r];
        if (d >= 1 && static_cast<std::size_t>(d) <= n_all) {
            node_lengths[static_cast<std::size_t>(d) - 1] = lengths[r];
        }
    }
    Layout tree_layout;
    std::vector<double> height;
    const Build built = build_layout(tree, node_lengths.data(), poller, tree_layout, height);
    if (built != Build::done) return failure_of(built);
    bool in_order = true;
    for (std::size_t k = 0; k < n && in_order; ++k) {
        in_order = tree_layout.order[k] == static_cast<int>(k);
    }
    PathWalk walk(tree_layout, node_lengths.data(), n, static_cast<int>(n) + 1);
    const bool matrix = layout == DistanceLayout::matrix;
    const bool done = matrix ? (in_order ? both_sweeps<true, true>(walk, out, poller)
                                         : both_sweeps<true, false>(walk, out, poller))
                             : (in_order ? both_sweeps<false, true>(walk, out, poller)
                                         : both_sweeps<false, false>(walk, out, poller));
    return done ? CopheneticStatus::ok : CopheneticStatus::interrupted;
}

}  // namespace phylopart
