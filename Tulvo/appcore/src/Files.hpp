#pragma once
// The app core's file helpers: POSIX failures as SystemError, whole-file writes through a
// temporary file and a rename, and reads that never wait on a pipe or a device.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Tulvo/backend/Errors.hpp"

namespace tulvo::appcore {

inline constexpr const char* posixDomain = "posix";

// The failure of a system call with this errno, described as the system describes it.
backend::SystemError posixError(int code);

// Writes `bytes` to `path` through a temporary file in the same folder: created exclusively with
// mode 0600, written, given `mode` (none: 0666 less the umask) with fchmod, synchronised and
// renamed over the path. The temporary file is removed on failure. Throws SystemError.
void writeAtomically(const std::string& path, std::string_view bytes, std::optional<mode_t> mode);

// How reading a file ended.
struct ReadOutcome {
    enum class Kind { read, openFailed, notRegular, tooLarge, readFailed };
    Kind kind = Kind::read;
    int error = 0;           // errno of openFailed and readFailed
    std::string bytes = {};  // what was read
};

// Opens the path read-only, non-blocking and close-on-exec, reads only a regular file, at most
// `limit` bytes (tooLarge when there is more); short reads are continued.
ReadOutcome readRegularFile(const std::string& path, std::uint64_t limit);

}  // namespace tulvo::appcore
