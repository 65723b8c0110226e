// The errors of the .Call entries, raised as the package's R conditions:
// class c("phylopart_error_<kind>", "phylopart_error", "error",
// "condition"), with `message`, `call` and `arg` as the R functions' own
// errors hold them, so that what a caller catches does not depend on which
// side of .Call found the fault. Like Rf_error(), entry_error() jumps out
// of the caller's frame: nothing with a destructor may be alive there.

#ifndef PHYLOPART_ENTRY_ERROR_H
#define PHYLOPART_ENTRY_ERROR_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <cstdarg>
#include <cstdio>

namespace phylopart {

[[noreturn]]
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
inline void entry_error(const char* kind, const char* format, ...) {
    char message[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char kind_class[64];
    std::snprintf(kind_class, sizeof kind_class, "phylopart_error_%s", kind);

    SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(condition, 0, Rf_mkString(message));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    const char* const fields[] = {"message", "call", "arg"};
    for (int k = 0; k < 3; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    Rf_setAttrib(condition, R_NamesSymbol, names);
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
    const char* const class_names[] = {kind_class, "phylopart_error", "error", "condition"};
    for (int k = 0; k < 4; ++k) SET_STRING_ELT(classes, k, Rf_mkChar(class_names[k]));
    Rf_setAttrib(condition, R_ClassSymbol, classes);
    SEXP stop_call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
    Rf_eval(stop_call, R_BaseNamespace);
    UNPROTECT(4);
    Rf_error("%s", message);  // stop() does not come back
}

}  // namespace phylopart

#endif  // PHYLOPART_ENTRY_ERROR_H
