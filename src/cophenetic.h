// The package's own road: what the R functions run. Plain values in, one
// status out, mapped to an R condition once by its entry; nothing here
// knows the units of src/legacy/, which keep the library's prescribed surface.
//
// Cophenetic distances between the tips of a rooted tree, the package's own
// way: straight from the edge matrix into the caller's result, with memory
// beyond the result that grows with the number of nodes only.
//
// Tips are nodes 1..n_tips, the root is n_tips + 1 and the other internal
// nodes n_tips + 2..n_tips + n_nodes. Edge r runs from anc[r] down to des[r];
// a tree has n_tips + n_nodes - 1 edges.
//
// The distance between tips a and b is S(m, a) + S(m, b), m the tips' most
// recent common ancestor and S(m, x) the lengths of the edges from x up to m
// added one by one from +0.0, x's own edge first. No difference of root
// heights is formed, so a short path below a long one keeps its digits
// (((A:1,B:2):1e16,C:1e16) has A and B at exactly 3), and the two sides of
// the matrix are equal bit for bit.

#ifndef PHYLOPART_COPHENETIC_H
#define PHYLOPART_COPHENETIC_H

#include <cstddef>

#include "interrupt_poll.h"

namespace phylopart {

struct TreeEdges {
    std::size_t n_tips = 0;
    std::size_t n_nodes = 0;  // internal nodes, the root included
    const int* anc = nullptr;  // n_tips + n_nodes - 1 values each
    const int* des = nullptr;
};

enum class DistanceLayout {
    // n_tips x n_tips, column-major (equal to row-major: it is symmetric),
    // zeros on the diagonal.
    matrix,
    // The n_tips (n_tips - 1) / 2 entries below the diagonal, column after
    // column: the layout of R's "dist" objects.
    lower_triangle,
};

enum class CopheneticStatus { ok, not_a_tree, interrupted };

// `lengths` holds one length per edge (row). Returns not_a_tree, having
// written nothing, unless the edges make one tree on the nodes above rooted
// at n_tips + 1: every node but the root the descendant of exactly one edge,
// every ancestor an internal node, every node reached from the root.
// Returns interrupted, with `out` partly written, when the poll says stop.
// Throws std::bad_alloc when its working storage (some 60 bytes a node)
// cannot be had.
CopheneticStatus tip_distances(const TreeEdges& tree, const double* lengths,
                               DistanceLayout layout, double* out, const InterruptPoll& poll);

// The distances as the tree routines form them, for the callers that must
// give their bits: (h(a) + h(b)) - 2 s(m), h a tip's height (the sum of the
// lengths from the root down to it) and s(m) the height of the tips' most
// recent common ancestor, each summed from +0.0 over the nodes of its path
// in increasing node number (a tip's own edge last). Heights far above the
// path between two tips cancel its digits. The lengths are by node:
// node_lengths[v - 1] is the length of the edge above node v (the root's is
// not read). The poll goes on counting from where the caller left it.
CopheneticStatus tip_distances_by_node(const TreeEdges& tree, const double* node_lengths,
                                       DistanceLayout layout, double* out, Poller& poller);

}  // namespace phylopart

#endif  // PHYLOPART_COPHENETIC_H
