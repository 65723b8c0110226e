// How a long native computation asks its caller, now and then, whether the
// user wants it stopped. The cores know nothing of R; the R entries supply
// the question.

#ifndef PHYLOPART_INTERRUPT_POLL_H
#define PHYLOPART_INTERRUPT_POLL_H

#include <cstddef>

// `interrupted` (when set) is called with `data` before the work starts and
// then after about every `every` units of work (matrix entries, species
// pairings); returning true stops the work.
struct InterruptPoll {
    bool (*interrupted)(void* data) = nullptr;
    void* data = nullptr;
    std::size_t every = std::size_t{1} << 22;
};

// Thrown by a core whose poll said stop, once its own storage is released
// (or as the exception releases it): the run was stopped, it did not fail.
struct Interrupted {};

// Counts the work done and asks at the intervals the poll sets.
class Poller {
public:
    explicit Poller(const InterruptPoll& poll) : poll_(poll), since_(poll.every) {}

    // Counts `done` more units; true when the caller wants the work stopped.
    bool stop(std::size_t done) {
        if (poll_.every - since_ > done) {
            since_ += done;
            return false;
        }
        since_ = 0;
        return poll_.interrupted != nullptr && poll_.interrupted(poll_.data);
    }

private:
    const InterruptPoll& poll_;
    std::size_t since_;  // never above poll_.every
};

#endif  // PHYLOPART_INTERRUPT_POLL_H
