// The tree both suites start from: ((1:1, 2:2)6:0.5, (3:1.5, 4:0.25)7:0.75)5,
// one row per edge, with the lengths followed by the extra 0 that gives every
// node a slot, as the R side hands them over.

#ifndef PHYLOPART_TEST_WORKED_EXAMPLE_H
#define PHYLOPART_TEST_WORKED_EXAMPLE_H

#include <vector>

namespace worked_example {

constexpr int root = 5;
constexpr int maxnode = 7;
constexpr int endofclade = 6;
inline const std::vector<int> anc{5, 6, 6, 5, 7, 7};
inline const std::vector<int> des{6, 1, 2, 7, 3, 4};
inline const std::vector<double> edges{0.5, 1.0, 2.0, 0.75, 1.5, 0.25, 0.0};

}  // namespace worked_example

#endif
