// The provider's stored copies of configuration texts as tulvo-netd counts them against their
// owners' storage: the size of each, by tunnel ID, as the provider last reported it (the answer to
// a sweep) or, for a text passed to the provider since, as that text's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace tulvo::netd {

class StoredCopies {
  public:
    // A text of `bytes` goes to the provider to be kept under `key` (0: its copy is deleted).
    void passed(const std::string& key, std::size_t bytes);
    // A sweep goes to the provider; its report is to be given with the mark returned, so that what
    // was passed after it is not undone by it.
    std::uint64_t sweepSent();
    // The provider's report, as of the sweep `mark`: the copies it keeps and their sizes.
    void reported(std::uint64_t mark, const std::map<std::string, std::size_t>& kept);

    std::size_t sizeOf(const std::string& key) const;
    // Every copy counted, by tunnel ID.
    std::map<std::string, std::size_t> sizes() const;

  private:
    struct Copy {
        std::size_t bytes = 0;
        std::uint64_t passedAt = 0;  // 0: as reported
    };
    std::map<std::string, Copy> copies_;
    std::uint64_t clock_ = 0;
};

}  // namespace tulvo::netd
