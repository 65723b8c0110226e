// The one huge-page policy of the library, for the distance results of both
// roads and the partition's pair vectors: a result of many doubles is
// written once, front to back, into memory that R has just obtained from
// the system, and faulting it in page by page can cost more than the
// writing. Huge pages (transparent huge pages, asked for with
// madvise(MADV_HUGEPAGE)) take most of that away where the system grants
// them from memory at hand; on a virtual machine whose host takes back the
// memory its guest frees, they are first written at 0.4 to 17 GB/s by
// whether the host still backs them, against a steady 2.9 GB/s for small
// pages (bench/huge_pages.R, bench/tip_distances.R). So they are asked for
// only while a measurement in the running process says they pay: a probe,
// once a session, of the first writes of 16 MB with and without them, and
// then the first writes of every result faulted in by fault_in_result(),
// which end their use for the session as soon as a part of a result runs
// below the rate they must beat. Results below 64 MB, which malloc may
// serve from memory it already holds, are left as they are; nothing beyond
// the result's own whole pages is advised.

#ifndef PHYLOPART_HUGE_PAGES_H
#define PHYLOPART_HUGE_PAGES_H

#include <cstddef>

namespace phylopart {

// Asks for huge pages for the result's whole pages when they pay (the
// session's probe and the results faulted in so far say so), and for small
// pages otherwise.
void advise_huge_pages(double* values, std::size_t count);

// As advise_huge_pages(), and then writes one zero into every page of the
// result on up to `threads` threads, so that the single pass that writes its
// values meets no page faults; the caller then writes every value. Parts
// that ran slowly under huge pages end their use for the session. Values are
// the caller's alone: the same bits for any number of threads.
void fault_in_result(double* values, std::size_t count, int threads);

}  // namespace phylopart

#endif
