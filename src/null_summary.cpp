/*
 * Folds null values into per-test accumulators, one replicate slice or one whole other state at a
 * time; each test keeps its own count, since skipped values leave counts unequal.
 */
#include "null_summary.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace phylopart {

NullSummary::NullSummary(std::vector<double> observed) : observed_(std::move(observed)) {
    const std::size_t n = observed_.size();
    tie_.resize(n);
    for (std::size_t k = 0; k < n; ++k) tie_[k] = tie_tolerance(observed_[k]);
    for (std::vector<double>* v : {&state_.count, &state_.mean, &state_.squares, &state_.at_least,
                                   &state_.at_most}) {
        v->assign(n, 0.0);
    }
}

void NullSummary::add_part(std::size_t first, const double* values, std::size_t n) {
    SummaryState& s = state_;
    for (std::size_t k = first; k < first + n; ++k) {
        const double x = values[k - first];
        if (!std::isfinite(x)) continue;
        s.count[k] += 1.0;
        const double delta = x - s.mean[k];
        s.mean[k] += delta / s.count[k];
        // One factor uses the mean before the update, the other the mean after: 2 then 4 gives
        // delta 2, mean 3 and squares 2 * 1 = 2.
        s.squares[k] += delta * (x - s.mean[k]);
        // Comparisons with a NaN observed value are false.
        if (x >= observed_[k] - tie_[k]) s.at_least[k] += 1.0;
        if (x <= observed_[k] + tie_[k]) s.at_most[k] += 1.0;
    }
}

void NullSummary::merge(const SummaryState& other) {
    SummaryState& s = state_;
    for (std::size_t k = 0; k < observed_.size(); ++k) {
        const double total = s.count[k] + other.count[k];
        const double delta = other.mean[k] - s.mean[k];
        // Two empty sides would give 0 / 0, and the NaN would stay in the mean.
        const double share = total > 0.0 ? other.count[k] / total : 0.0;
        s.mean[k] = s.mean[k] + delta * share;
        // Needs this side's old count, so the count is updated afterwards: merging {4, 4, 4} into
        // {0} adds 16 * 1 * 0.75 = 12.
        s.squares[k] = s.squares[k] + other.squares[k] + delta * delta * s.count[k] * share;
        s.count[k] = total;
        s.at_least[k] += other.at_least[k];
        s.at_most[k] += other.at_most[k];
    }
}

}  // namespace phylopart
