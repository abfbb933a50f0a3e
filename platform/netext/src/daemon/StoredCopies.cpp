/*
 * Counts sizes by key while the provider's reports arrive late, with one counter ordering the
 * passed texts and the sweeps.
 */
#include "StoredCopies.hpp"

namespace tulvo::netd {

void StoredCopies::passed(const std::string& key, std::size_t bytes) {
    copies_[key] = Copy{bytes, ++clock_};
}

std::uint64_t StoredCopies::sweepSent() {
    return ++clock_;
}

void StoredCopies::reported(std::uint64_t mark, const std::map<std::string, std::size_t>& kept) {
    std::map<std::string, Copy> now;
    for (const auto& [key, bytes] : kept) now[key] = Copy{bytes, 0};
    // With a sweep marked 2, a text passed at 3 stays and one passed at 1 gives way to the report.
    // Later entries of size 0 stay too, so a late report cannot bring back a deleted copy.
    for (const auto& [key, copy] : copies_)
        if (copy.passedAt > mark) now[key] = copy;
    copies_ = std::move(now);
}

std::size_t StoredCopies::sizeOf(const std::string& key) const {
    auto it = copies_.find(key);
    return it == copies_.end() ? 0 : it->second.bytes;
}

std::map<std::string, std::size_t> StoredCopies::sizes() const {
    std::map<std::string, std::size_t> out;
    for (const auto& [key, copy] : copies_)
        if (copy.bytes != 0) out[key] = copy.bytes;
    return out;
}

}  // namespace tulvo::netd
