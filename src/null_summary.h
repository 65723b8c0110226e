// Running summaries of the null values of many tests at once (every pair of
// plots, every plot's term), whose memory does not grow with the number of
// replicates: per test the number of values, their mean and sum of squared
// deviations (Welford's updates), and how many are at least and at most the
// observed value, within the tie tolerance. Summaries of separate runs (the
// blocks of replicates) merge by Chan's rule. Plain C++, known to R through
// null_summary_entry.cpp.

#ifndef PHYLOPART_NULL_SUMMARY_H
#define PHYLOPART_NULL_SUMMARY_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace phylopart {

// Null values within this of the observed value count as ties: values
// equal in exact arithmetic can differ by rounding. The one rule of ties,
// for the running summaries and for the tests formed in R alike.
// A value that is not a number has none.
inline double tie_tolerance(double observed) {
    if (std::isnan(observed)) return observed;
    return 1e-6 * std::max(1.0, std::fabs(observed));
}

struct SummaryState {
    std::vector<double> count, mean, squares, at_least, at_most;
};

class NullSummary {
public:
    explicit NullSummary(std::vector<double> observed);

    std::size_t size() const { return observed_.size(); }
    // One replicate's values, one per test; values that are not finite are
    // not counted, and a test whose observed value is not finite counts no
    // value as extreme.
    void add(const double* values) { add_part(0, values, size()); }
    // The values of the tests first .. first + n - 1 of one replicate.
    void add_part(std::size_t first, const double* values, std::size_t n);
    // Another summary of the same tests, as if its values had been added.
    void merge(const SummaryState& other);
    const SummaryState& state() const { return state_; }

private:
    std::vector<double> observed_;
    std::vector<double> tie_;
    SummaryState state_;
};

}  // namespace phylopart

#endif  // PHYLOPART_NULL_SUMMARY_H
