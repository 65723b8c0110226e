/*
 * Scans a plots-by-species table once and records for each plot its fault bits, total and number
 * of nonzero values, for each species whether any plot holds it, and for the whole table whether
 * every nonzero value is 1. The entry function resets the result, then picks a serial pass over
 * compact columns or a threaded pass over a dense matrix. Dense tasks cover disjoint ranges of
 * plots, so they write per-plot results directly, while species flags gather per thread and merge
 * after the threads have joined. When the poll stops either pass, the result is only partly
 * filled.
 */
#include "table_checks.h"
#include "run_tasks.h"

#include <algorithm>
#include <cmath>

namespace phylopart {

namespace {

// The plots a task of the dense pass reads, column by column: enough that
// each column's piece is a long contiguous read, few enough that the
// task's sums stay in cache.
constexpr std::size_t plots_per_task = 4096;

// What one thread has seen of the species and the values.
struct Seen {
    // One flag per column, kept per thread because tasks on different threads meet the same
    // columns.
    std::vector<unsigned char> held;
    bool presences = true;
};

// The faults of a value other than 0, or 0 for a sound one.
inline unsigned char faults_of(double x, bool whole) {
    // A NaN gets this bit alone, whereas negative infinity gets both the infinite and the negative
    // bit.
    if (std::isnan(x)) return fault_missing;
    unsigned char f = 0;
    if (std::isinf(x)) f |= fault_infinite;
    if (x < 0.0) f |= fault_negative;
    if (whole && std::isfinite(x) && x != std::floor(x)) f |= fault_fractional;
    return f;
}

// The range may span at most plots_per_task plots, the fixed size of the local sums.
void check_plots(const TableView& t, bool whole, std::size_t first, std::size_t last, Seen& seen,
                 TableCheck& check) {
    const std::size_t n = last - first;
    long double totals[plots_per_task] = {};
    for (std::size_t c = 0; c < t.columns; ++c) {
        const double* column = t.dense + c * t.rows + first;
        bool any = false;
        for (std::size_t r = 0; r < n; ++r) {
            const double x = column[r];
            if (x == 0.0) continue;
            any = true;
            // A 1 is sound whether or not whole numbers are required, so it skips the fault tests
            // and leaves presences as it is.
            if (x == 1.0) {
                totals[r] += 1.0L;
                ++check.richness[first + r];
                continue;
            }
            const unsigned char f = faults_of(x, whole);
            check.plot_faults[first + r] |= f;
            seen.presences = false;
            totals[r] += x;
            ++check.richness[first + r];
        }
        if (any) seen.held[c] = 1;
    }
    // Sums are rounded to double once, after the last column.
    for (std::size_t r = 0; r < n; ++r) check.totals[first + r] = static_cast<double>(totals[r]);
}

bool check_dense(const TableView& t, bool whole, int threads, const InterruptPoll& poll,
                 TableCheck& check) {
    // Rounds up: 4097 plots give 2 tasks, the second with a single plot, and 0 plots give none.
    const std::size_t n_tasks = (t.rows + plots_per_task - 1) / plots_per_task;
    const std::size_t n_threads =
        std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(threads), n_tasks));
    std::vector<Seen> seen(n_threads);
    for (Seen& s : seen) s.held.assign(t.columns, 0);
    const bool done = run_tasks(n_tasks, static_cast<int>(n_threads), poll, [&](std::size_t k, std::size_t thread) {
        const std::size_t first = k * plots_per_task;
        check_plots(t, whole, first, std::min(t.rows, first + plots_per_task), seen[thread], check);
        return plots_per_task * t.columns;
    });
    if (!done) return false;
    for (const Seen& s : seen) {
        check.presences = check.presences && s.presences;
        for (std::size_t c = 0; c < t.columns; ++c) check.held[c] |= s.held[c];
    }
    return true;
}

bool check_compact(const TableView& t, bool whole, const InterruptPoll& poll, TableCheck& check) {
    std::vector<long double> totals(t.rows, 0.0L);
    Poller poller(poll);
    if (poller.stop(0)) return false;
    for (std::size_t c = 0; c < t.columns; ++c) {
        // Column c owns the entries from column_begin[c] up to, not including, column_begin[c +
        // 1], so the array needs columns + 1 elements.
        const std::size_t begin = static_cast<std::size_t>(t.column_begin[c]);
        const std::size_t end = static_cast<std::size_t>(t.column_begin[c + 1]);
        for (std::size_t k = begin; k < end; ++k) {
            const double x = t.value[k];
            if (x == 0.0) continue;  // a stored zero is no value
            const std::size_t p = static_cast<std::size_t>(t.value_plot[k]);
            check.held[c] = 1;
            check.plot_faults[p] |= faults_of(x, whole);
            if (x != 1.0) check.presences = false;
            totals[p] += x;
            ++check.richness[p];
        }
        // The extra 1 makes empty columns count as work towards the next poll.
        if (poller.stop(end - begin + 1)) return false;
    }
    for (std::size_t p = 0; p < t.rows; ++p) check.totals[p] = static_cast<double>(totals[p]);
    return true;
}

}  // namespace

bool check_table(const TableView& table, bool whole, int threads, const InterruptPoll& poll,
                 TableCheck& check) {
    check.plot_faults.assign(table.rows, 0);
    check.totals.assign(table.rows, 0.0);
    check.richness.assign(table.rows, 0);
    check.held.assign(table.columns, 0);
    check.presences = true;
    check.faults = 0;
    const bool done = table.column_begin ? check_compact(table, whole, poll, check)
                                         : check_dense(table, whole, threads, poll, check);
    if (!done) return false;
    for (unsigned char f : check.plot_faults) check.faults |= f;
    return true;
}

}  // namespace phylopart
