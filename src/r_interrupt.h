// The R side of an interrupt poll, for the entries: asking whether the user
// has interrupted without R's jump crossing C++ frames, and delivering the
// interrupt once the native work has let go of everything it held.

#ifndef PHYLOPART_R_INTERRUPT_H
#define PHYLOPART_R_INTERRUPT_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Error.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

// Not in R's API headers, but exported by R: delivers an interrupt as if it
// had been caught at an interrupt check.
extern "C" void Rf_onintr(void);

namespace r_interrupt {

// R_CheckUserInterrupt jumps out when the user has interrupted; run at top
// level, the jump ends there instead of crossing the C++ frames below.
inline void check(void*) { R_CheckUserInterrupt(); }

inline bool pending(void*) { return R_ToplevelExec(check, nullptr) == FALSE; }

// Does not return: R unwinds to where the interrupt is handled.
[[noreturn]] inline void deliver() {
    Rf_onintr();
    // Only reached while R holds interrupts back.
    Rf_error("interrupted");
}

}  // namespace r_interrupt

#endif  // PHYLOPART_R_INTERRUPT_H
