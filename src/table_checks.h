// The checks of a community table in one pass over its values, dense or
// column-compressed: the faults of the values (missing, infinite, negative,
// fractional where whole numbers are read), plot by plot, and what the
// callers need next of the table, each plot's total and richness and the
// species present. Nothing of the table's size is taken: what is kept grows
// with the plots and the species only.

#ifndef PHYLOPART_TABLE_CHECKS_H
#define PHYLOPART_TABLE_CHECKS_H

#include <cstddef>
#include <vector>

#include "interrupt_poll.h"

namespace phylopart {

// A table of `rows` plots and `columns` species: column-major values at
// `dense`, or, when `column_begin` is set, species c's values value[k] in
// plots value_plot[k] (from 0) for k from column_begin[c] to
// column_begin[c + 1] - 1.
struct TableView {
    std::size_t rows = 0, columns = 0;
    const double* dense = nullptr;
    const int* column_begin = nullptr;
    const int* value_plot = nullptr;
    const double* value = nullptr;
};

// The bits of a plot's faults.
enum ValueFault : unsigned char {
    fault_missing = 1,
    fault_infinite = 2,
    fault_negative = 4,
    fault_fractional = 8
};

struct TableCheck {
    std::vector<unsigned char> plot_faults;  // per plot, ValueFault bits
    unsigned char faults = 0;                // every plot's bits together
    // Per plot the sum of its values (in long double, so that only a sum
    // beyond the doubles is infinite) and its values other than 0.
    std::vector<double> totals;
    std::vector<int> richness;
    std::vector<unsigned char> held;  // per species: a value other than 0
    bool presences = true;            // every value 0 or 1
};

// Fills `check`; `whole` asks for whole numbers. Dense tables are read on
// up to `threads` threads, each taking runs of plots whole, so that every
// result is the same on any number of them. False when the poll stopped it.
bool check_table(const TableView& table, bool whole, int threads, const InterruptPoll& poll,
                 TableCheck& check);

}  // namespace phylopart

#endif  // PHYLOPART_TABLE_CHECKS_H
