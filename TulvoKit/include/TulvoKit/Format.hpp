#pragma once
// Short English texts for a tunnel status shown as text: byte counts and handshake ages.

#include <cstdint>
#include <string>

namespace tulvo::Format {

// "1023 B" up to 1023 bytes, then one decimal and the unit (KB, MB, GB, TB, PB, EB, each 1024 times the
// one before): "1.5 KB", "1.0 MB".
std::string bytes(std::uint64_t count);

// "just now", "1 second ago", "59 seconds ago", "1 minute ago", "23 hours ago", "2 days ago" (whole units,
// rounded down).
std::string age(std::uint64_t seconds);

}  // namespace tulvo::Format
