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
    switch (build_layout(tree, node_lengths, poller, tree_layout, height)) {
        case Build::not_a_tree:
            return CopheneticStatus::not_a_tree;
        case Build::interrupted:
            return CopheneticStatus::interrupted;
        case Build::done:
            break;
    }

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

CopheneticStatus tip_distances(const TreeEdges& tree, const double* lengths,
                               DistanceLayout layout, double* out, const InterruptPoll& poll) {
    Poller poller(poll);
    if (poller.stop(0)) return CopheneticStatus::interrupted;
    const std::size_t n_all = tree.n_tips + tree.n_nodes;
    if (tree.n_tips < 1 || tree.n_nodes < 1 ||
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
    return tip_distances_by_node(tree, node_lengths.data(), layout, out, poller);
}

}  // namespace phylopart
