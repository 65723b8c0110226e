// The one huge-page policy of the library, for the distance results of both
// roads: a result of N^2 doubles is written once, front to back, into
// memory that R has just obtained from the system, and faulting it in 4 kB
// page by page costs more than the writing. Where the system grants huge
// pages on request (Linux, transparent huge pages in "madvise" mode), the
// result's own pages are asked for as huge pages. bench/huge_pages.R
// measured tip_distances() at 8000 tips (488 MB) at a fifth of its time
// with them (median 0.09 s against 0.51 s; worst 0.11 s against 0.57 s),
// the cophen entry likewise, and no call slower than without; its tables in
// bench/RESULTS.md also count the kernel's compaction stalls, the cost such
// a request can bring on a machine whose memory is fragmented. Results below
// 64 MB, which malloc may serve from memory it already holds, get no advice;
// nothing beyond the result's own whole pages is advised.

#ifndef PHYLOPART_HUGE_PAGES_H
#define PHYLOPART_HUGE_PAGES_H

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace phylopart {

inline void advise_huge_pages(double* values, std::size_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (count * sizeof(double) < (std::size_t{64} << 20)) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(values) + page - 1) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(values + count) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)values;
    (void)count;
#endif
}

}  // namespace phylopart

#endif
