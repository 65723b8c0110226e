// The .Call entry that tells what a path names, from the file system's
// record alone: a tree is read only from a regular file, and opening a FIFO
// or a device merely to look at it could wait forever or never reach an end.

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "entry_error.h"

namespace {

enum class Kind { none, regular, directory, fifo, character_device, block_device, socket, other };

const char* const kind_names[] = {"none", "regular", "directory", "FIFO", "character device",
                                  "block device", "socket", "other"};

struct FileRecord {
    Kind kind = Kind::none;
    double size = 0.0;
};

// Symbolic links are followed; a path that cannot be examined exists for no
// one: none. Nothing here throws past its frame, nor opens the path.
FileRecord examine(const char* path) {
    namespace fs = std::filesystem;
    FileRecord record;
    try {
        std::error_code error;
        const fs::path p(path);
        const fs::file_status status = fs::status(p, error);
        if (error) return record;
        switch (status.type()) {
            case fs::file_type::regular: record.kind = Kind::regular; break;
            case fs::file_type::directory: record.kind = Kind::directory; break;
            case fs::file_type::fifo: record.kind = Kind::fifo; break;
            case fs::file_type::character: record.kind = Kind::character_device; break;
            case fs::file_type::block: record.kind = Kind::block_device; break;
            case fs::file_type::socket: record.kind = Kind::socket; break;
            case fs::file_type::not_found: record.kind = Kind::none; break;
            default: record.kind = Kind::other; break;
        }
        if (record.kind == Kind::regular) {
            const std::uintmax_t size = fs::file_size(p, error);
            record.size = error ? -1.0 : static_cast<double>(size);
        }
    } catch (...) {
        record = FileRecord();
    }
    return record;
}

}  // namespace

// path: one string, already expanded. Returns list(kind, size): the kind
// as a word ("none" for nothing there), the size in bytes of a regular file
// (-1 when it cannot be told), 0 for anything else.
extern "C" SEXP phylopart_file_kind(SEXP path) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
        phylopart::entry_error("input", "the path must be one string");
    }
    const FileRecord record = examine(Rf_translateChar(STRING_ELT(path, 0)));
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, Rf_mkString(kind_names[static_cast<int>(record.kind)]));
    SET_VECTOR_ELT(result, 1, Rf_ScalarReal(record.size));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("kind"));
    SET_STRING_ELT(names, 1, Rf_mkChar("size"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(2);
    return result;
}
