// Shared-path covariance (vcv) and cophenetic distances of a rooted tree.
//
// Tips are numbered 1..N, the root is N + 1 (`root`), other internal nodes
// N + 2..maxnode. Edge row r runs from anc[r] down to des[r] and has length
// edges[r]. The tip-by-tip matrices are flat N x N arrays with stride N.
//
// The routines add into and write the arrays they are given and report bad
// input only by throwing: std::out_of_range("vector::_M_range_check") from
// the bounds-tested reads, std::length_error("vector::reserve") for a
// negative tip count. Matrix positions are not bounds-tested, and rows that
// loop back on themselves make gathering run forever, so callers that take
// input from users run tree_list_problem() first.

#ifndef PHYLOPART_LEGACY_TREE_ROUTINES_H
#define PHYLOPART_LEGACY_TREE_ROUTINES_H

#include <cstddef>
#include <string>
#include <vector>

#include "../interrupt_poll.h"

// Installs `poll` for the routines run on this thread while the object
// lives; the poll that was installed before comes back when it goes.
class LiteralRoutinesPoll {
public:
    explicit LiteralRoutinesPoll(const InterruptPoll& poll);
    ~LiteralRoutinesPoll();
    LiteralRoutinesPoll(const LiteralRoutinesPoll&) = delete;
    LiteralRoutinesPoll& operator=(const LiteralRoutinesPoll&) = delete;

private:
    InterruptPoll poll_;
    Poller poller_;
    Poller* outer_;
};

// sortededges[p] = length of the edge ending at node p + 1 (the last such row
// wins; positions naming no descendant keep their content). One pass over the
// rows; `edges` and `sortededges` must be different arrays.
void sortedges(const std::vector<double>& edges, std::vector<double>& sortededges,
               const std::vector<int>& des);

// Appends the tips of the clade of `node` to `tips`, depth first in row order,
// scanning rows 0..endofclade - 1. Any descendant number <= root is a tip.
void gatherdescendants(const int& node, const int& root, const int& endofclade,
                       std::vector<int>& tips, const std::vector<int>& anc,
                       const std::vector<int>& des);

// Adds `edgelength` to the vcv entries of every pair of tips of the clade of
// `node`, diagonal included.
void descend_vcv(const int& node, const double& edgelength, const int& root,
                 const int& endofclade, const std::vector<int>& anc,
                 const std::vector<int>& des, std::vector<double>& vcv);

// Adds the edge of every internal node below the root (in increasing node
// number) and then every tip's own edge into vcv.
void vcv_internal(const int& maxnode, const int& root, const int& endofclade,
                  const std::vector<int>& anc, const std::vector<int>& des,
                  const std::vector<double>& sortededges, std::vector<double>& vcv);

// cophenetic[a, b] = (vcv[b, b] + vcv[a, a]) - 2 vcv[a, b] for a < b, mirrored,
// with a zero diagonal. vcv is only read.
void vcv_to_cophenetic(const int& root, std::vector<double>& vcv,
                       std::vector<double>& cophenetic);

// Checks the inputs of one run of sortedges, vcv_internal and
// vcv_to_cophenetic, as the R entry makes it: n_edges is the length of both
// `edges` and `sortededges`, n_cophen that of both `vcv` and `cophenetic`.
// Returns "" when the run is safe (it may still throw one of the exceptions
// above) and otherwise says what is wrong: too many tips for 32-bit matrix
// positions, a matrix buffer shorter than N x N, a gathered descendant that is
// neither an internal node nor a tip 1..N, or rows with a cycle. Descendants
// and cycles count only where the run would reach them before it throws.
std::string tree_list_problem(int root, int maxnode, int endofclade,
                              const std::vector<int>& anc, const std::vector<int>& des,
                              std::size_t n_edges, std::size_t n_cophen);

enum class PlainTreeRun { computed, not_plain, interrupted };

// The cophenetic matrix of a plain tree list, written straight into
// `cophenetic`, with the bits that vcv_internal and vcv_to_cophenetic give
// on a zero-started vcv once sortedges has filled `sortededges` (which the
// caller has done). `cophen` holds the n_cophen starting values (COPHEN) and
// `cophenetic` has room for as many; they may be the same array. Entries from
// N * N on are copied from `cophen`. Takes O(N^2) time and O(maxnode) extra
// memory; only paths through many single-child nodes numbered against the
// path's direction add up to maxnode times the depth in additions.
//
// A tree list is plain when N = root - 1 >= 1, N * N is at most both
// 2^31 - 1 and n_cophen, maxnode >= root, sortededges has a slot for every
// node 1..maxnode, and the rows 0..endofclade - 1 (all inside anc and des)
// are the edges of one tree on the nodes 1..maxnode rooted at `root`: every
// node other than the root is the descendant of exactly one of them (so
// endofclade = maxnode - 1), every ancestor is an internal node
// root..maxnode, and every node can be reached from the root. Rows from
// endofclade on only matter through `sortededges`. Besides, the first N * N
// values of `cophen` must be +0.0 (-0.0 would show in the result), and no
// length that the routines read may be NaN.
//
// Returns not_plain, having written nothing, for any other input, and
// interrupted, with `cophenetic` partly written, when the poll says so.
PlainTreeRun plain_tree_cophenetic(int root, int maxnode, int endofclade,
                                   const std::vector<int>& anc, const std::vector<int>& des,
                                   const std::vector<double>& sortededges, const double* cophen,
                                   std::size_t n_cophen, double* cophenetic,
                                   const InterruptPoll& poll);

#endif  // PHYLOPART_LEGACY_TREE_ROUTINES_H
