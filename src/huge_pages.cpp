#include "huge_pages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "interrupt_poll.h"
#include "run_tasks.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace phylopart {

namespace {

constexpr std::size_t fresh_bytes = std::size_t{64} << 20;
constexpr std::size_t probe_bytes = std::size_t{16} << 20;
// Small enough that a slow part costs little before huge pages are given
// up, large enough (four huge pages) that its time is no clock's noise.
constexpr std::size_t part_bytes = std::size_t{8} << 20;
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
// Huge pages pay when their first writes run at least this many times as
// fast as those of small pages.
constexpr double pays_factor = 2.0;

using Clock = std::chrono::steady_clock;

std::size_t page_bytes() {
#if defined(__linux__)
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) return static_cast<std::size_t>(page);
#endif
    return 4096;
}

// One zero in every page of [begin, end); volatile so that no compiler
// drops the stores that the caller's own writes later cover.
void touch(char* begin, char* end, std::size_t page) {
    for (char* p = begin; p < end; p += page) *reinterpret_cast<volatile char*>(p) = 0;
    if (end > begin) *reinterpret_cast<volatile char*>(end - 1) = 0;
}

double bytes_per_second(std::size_t bytes, Clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 1e300;
}

struct Session {
    std::once_flag probed;
    double small_rate = 0;  // bytes a second, first writes of small pages
    std::atomic<bool> huge_pays{false};
};

Session& session() {
    static Session state;
    return state;
}

#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)

// The first writes of probe_bytes of fresh memory under `advice`; 0 when
// the memory could not be had.
double probe_rate(int advice) {
    const std::size_t mapped = probe_bytes + huge_page_bytes;
    void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return 0;
    const auto at = (reinterpret_cast<std::uintptr_t>(map) + huge_page_bytes - 1) / huge_page_bytes *
                    huge_page_bytes;
    char* begin = reinterpret_cast<char*>(at);
    madvise(begin, probe_bytes, advice);
    const Clock::time_point started = Clock::now();
    touch(begin, begin + probe_bytes, page_bytes());
    const double rate = bytes_per_second(probe_bytes, Clock::now() - started);
    munmap(map, mapped);
    return rate;
}

void probe_once() {
    Session& s = session();
    std::call_once(s.probed, [&s] {
        s.small_rate = probe_rate(MADV_NOHUGEPAGE);
        const double huge_rate = probe_rate(MADV_HUGEPAGE);
        s.huge_pays.store(s.small_rate > 0 && huge_rate >= pays_factor * s.small_rate);
    });
}

// The whole pages of [begin, end) under the advice of the session.
void advise_range(char* begin, char* end, bool huge) {
    const std::uintptr_t page = page_bytes();
    const auto from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const auto to = reinterpret_cast<std::uintptr_t>(end) / page * page;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

#else

void probe_once() {}
void advise_range(char*, char*, bool) {}

#endif

}  // namespace

// Both only prepare pages that the caller's writes would fault in anyway,
// so a failure (no thread, no lock to be had) leaves them to those writes.
void advise_huge_pages(double* values, std::size_t count) {
    if (count * sizeof(double) < fresh_bytes) return;
    try {
        probe_once();
    } catch (...) {
        return;
    }
    char* begin = reinterpret_cast<char*>(values);
    advise_range(begin, begin + count * sizeof(double), session().huge_pays.load());
}

void fault_in_result(double* values, std::size_t count, int threads) try {
    const std::size_t bytes = count * sizeof(double);
    if (bytes < fresh_bytes) return;
    advise_huge_pages(values, count);
    Session& s = session();
    const bool watched = s.huge_pays.load();
    char* begin = reinterpret_cast<char*>(values);
    char* end = begin + bytes;
    const std::size_t page = page_bytes();
    // Parts aligned to their size, so that every whole one lies in huge
    // pages; the partial first and last ones, partly in small pages, are
    // not judged.
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(begin) / part_bytes * part_bytes;
    const std::size_t parts = (reinterpret_cast<std::uintptr_t>(end) - base + part_bytes - 1) / part_bytes;
    run_tasks(parts, std::max(threads, 1), InterruptPoll{}, [&](std::size_t part, std::size_t) {
        const std::uintptr_t at = base + part * part_bytes;
        char* from = std::max(begin, reinterpret_cast<char*>(at));
        char* to = std::min(end, reinterpret_cast<char*>(at + part_bytes));
        const Clock::time_point started = Clock::now();
        touch(from, to, page);
        const Clock::duration elapsed = Clock::now() - started;
        // The rest of this result, and every later one, in small pages.
        if (watched && static_cast<std::size_t>(to - from) == part_bytes &&
            bytes_per_second(part_bytes, elapsed) < pays_factor * s.small_rate &&
            s.huge_pays.exchange(false)) {
            advise_range(to, end, false);
        }
        return std::size_t{0};
    });
} catch (...) {
}

}  // namespace phylopart
