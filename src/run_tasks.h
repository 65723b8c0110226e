// Work split into tasks taken in turn by a few threads, the calling one
// included; results do not depend on which thread takes which task.

#ifndef PHYLOPART_RUN_TASKS_H
#define PHYLOPART_RUN_TASKS_H

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "interrupt_poll.h"

namespace phylopart {

// Runs work(task, thread) for tasks 0..n_tasks - 1 on `threads` threads, the
// calling one included; only the calling thread asks the poll, after each of
// its tasks, counting the units that work() reports. Returns false when the
// poll stopped the work.
template <class Work>
bool run_tasks(std::size_t n_tasks, int threads, const InterruptPoll& poll, Work work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    auto worker = [&](std::size_t thread) {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t task = next.fetch_add(1);
            if (task >= n_tasks) return;
            work(task, thread);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads && static_cast<std::size_t>(t) < n_tasks; ++t) {
        try {
            pool.emplace_back(worker, static_cast<std::size_t>(t));
        } catch (const std::system_error&) {
            break;  // fewer threads give the same results
        }
    }
    Poller poller(poll);
    bool stopped = poller.stop(0);
    while (!stopped) {
        const std::size_t task = next.fetch_add(1);
        if (task >= n_tasks) break;
        stopped = poller.stop(work(task, 0));
    }
    if (stopped) stop.store(true);
    for (std::thread& t : pool) t.join();
    return !stopped;
}

}  // namespace phylopart

#endif  // PHYLOPART_RUN_TASKS_H
