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

#ifndef PHYLOPART_TREE_DISTANCES_H
#define PHYLOPART_TREE_DISTANCES_H

#include <cstddef>
#include <string>
#include <vector>

// sortededges[p] = length of the edge ending at node p + 1 (the last such row
// wins; positions naming no descendant keep their content).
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

#endif  // PHYLOPART_TREE_DISTANCES_H
