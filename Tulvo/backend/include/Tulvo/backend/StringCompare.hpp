#pragma once
// Ordering of names as people expect in lists: by the current locale's collation, ignoring
// case, with digit runs compared by their value ("Tunnel 2" before "Tunnel 10").

#include <string>

namespace tulvo::backend {

// Negative, zero or positive, as `a` sorts before, with or after `b`.
int localizedStandardCompare(const std::string& a, const std::string& b);

}  // namespace tulvo::backend
