// The R side of an interrupt poll, for the entries: asking whether the user
// has interrupted without R's jump crossing C++ frames, and delivering the
// interrupt once the native work has let go of everything it held.
//
// R_CheckUserInterrupt runs inside R_UnwindProtect. When R wants to jump
// (the interrupt has been signalled to the handlers and R is on its way to
// where it is handled), the jump is held in a continuation token and control
// comes back to the poll, which answers "stop"; the core unwinds and releases
// what it took, and the entry continues R's jump with R_ContinueUnwind.
//
// Only R's main thread may poll: a core that runs threads polls on the
// thread that called it, never on its workers.
//
// How an entry uses it:
//
//     SEXP token = PROTECT(R_MakeUnwindCont());
//     r_interrupt::Listener interrupts(token);
//     input.interrupt = interrupts.poll();
//     ... run the core; every native array is released by the time it returns
//         (or, for a core that throws, once the exception has been caught) ...
//     interrupts.deliver_if_interrupted();  // outside any catch block
//     UNPROTECT(1);
//
// Entries written against the older pair, `InterruptPoll{r_interrupt::pending,
// nullptr}` and `r_interrupt::deliver()` once the core has stopped, keep
// working: they share one listener whose token lives as long as the process.

#ifndef PHYLOPART_R_INTERRUPT_H
#define PHYLOPART_R_INTERRUPT_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Error.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include <csetjmp>

#include "interrupt_poll.h"

namespace r_interrupt {

namespace detail {

inline SEXP check(void*) {
    R_CheckUserInterrupt();
    return R_NilValue;
}

// Returns to the poll instead of letting R continue its jump across the
// core's frames; only R's own frames, which hold nothing, are skipped.
inline void stop_jump(void* poll_frame, Rboolean jumping) {
    if (jumping) std::longjmp(*static_cast<std::jmp_buf*>(poll_frame), 1);
}

// True when R wanted to jump out of the check; `token` then holds the jump.
inline bool check_jumped(SEXP token) {
    std::jmp_buf poll_frame;
    if (setjmp(poll_frame) != 0) return true;
    R_UnwindProtect(check, nullptr, stop_jump, &poll_frame, token);
    return false;
}

}  // namespace detail

// Listens for the user's interrupt during one entry call. The entry keeps
// `token` (from R_MakeUnwindCont) protected for the whole call.
class Listener {
public:
    explicit Listener(SEXP token) : token_(token) {}

    // For InterruptPoll: `listener` is the Listener of the call. Once an
    // interrupt has been heard every later poll says "stop" without asking R.
    static bool pending(void* listener) {
        auto* self = static_cast<Listener*>(listener);
        if (!self->heard_) self->heard_ = detail::check_jumped(self->token_);
        return self->heard_;
    }

    InterruptPoll poll() { return InterruptPoll{pending, this}; }

    bool interrupted() const { return heard_; }

    // Continues R's jump (and does not return) when a poll heard an
    // interrupt; nothing native may be alive in the caller's frames then.
    void deliver_if_interrupted() const {
        if (heard_) R_ContinueUnwind(token_);
    }

private:
    SEXP token_;
    bool heard_ = false;
};

namespace detail {

// The listener of the older pair. It is asked afresh at every poll, so that
// an interrupt heard in one call is never delivered in another.
struct SharedListener {
    SEXP token = nullptr;
    bool heard = false;
};

inline SharedListener& shared_listener() {
    static SharedListener shared;
    return shared;
}

}  // namespace detail

// The poll of the older pair; `data` is not used. Its token is made at the
// first poll, inside the core: were R unable to find the few bytes it takes,
// its error would cross the core's frames, a gap that the Listener of an
// entry, whose token exists before the core runs, does not have.
inline bool pending(void*) {
    detail::SharedListener& shared = detail::shared_listener();
    if (shared.token == nullptr) {
        SEXP token = PROTECT(R_MakeUnwindCont());
        R_PreserveObject(token);
        UNPROTECT(1);
        shared.token = token;
    }
    shared.heard = detail::check_jumped(shared.token);
    return shared.heard;
}

// Does not return: continues the jump that the last poll held back.
[[noreturn]] inline void deliver() {
    detail::SharedListener& shared = detail::shared_listener();
    if (shared.heard) {
        shared.heard = false;
        R_ContinueUnwind(shared.token);
    }
    // A core reported an interrupt that no poll heard.
    Rf_error("interrupted");
}

}  // namespace r_interrupt

#endif  // PHYLOPART_R_INTERRUPT_H
