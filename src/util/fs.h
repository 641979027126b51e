// File-system helpers over POSIX calls, with errors in the system's words.
// Thread-safe (no shared state).
#pragma once

#include <string>
#include <sys/types.h>

#include "util/error.h"

namespace dovrane {

// Creates dir and any missing ancestors with the given permissions; an
// existing directory is fine. Errors read "mkdir <path>: <reason>".
Status MkdirAll(const std::string& dir, mode_t mode);

// "<op> <path>: <strerror(errno)>"
Error SysError(std::string_view op, std::string_view path, int err);

// Flushes a directory's entries to disk (after a link, rename or unlink).
// A directory that is not there fails with the kind kNoSuchFile.
Status SyncDir(const std::string& dir);

bool FileExists(const std::string& path);

}  // namespace dovrane
