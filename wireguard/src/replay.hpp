// Sliding anti-replay window over message counters (a ring of 64-bit blocks, RFC 6479 style).
#pragma once

#include <array>
#include <cstdint>

namespace tulvo::wireguard {

class ReplayWindow {
  public:
    static constexpr std::uint64_t kBlocks = 128;
    static constexpr std::uint64_t kWindow = (kBlocks - 1) * 64;  // counters accepted behind the newest

    // True when `counter` could be new (not seen, not too old); does not record it.
    bool mayAccept(std::uint64_t counter) const {
        if (counter > greatest_ || !any_) return true;
        if (greatest_ - counter >= kWindow) return false;
        return !(blocks_[(counter >> 6) % kBlocks] & (std::uint64_t{1} << (counter & 63)));
    }

    // Records `counter` (after it authenticated); false when it was a replay or too old.
    bool accept(std::uint64_t counter) {
        if (!any_ || counter > greatest_) {
            std::uint64_t oldBlock = any_ ? greatest_ >> 6 : 0;
            std::uint64_t newBlock = counter >> 6;
            if (!any_ || newBlock - oldBlock >= kBlocks) {
                blocks_.fill(0);
            } else {
                for (std::uint64_t b = oldBlock + 1; b <= newBlock; ++b) blocks_[b % kBlocks] = 0;
            }
            greatest_ = counter;
            any_ = true;
        } else if (greatest_ - counter >= kWindow) {
            return false;
        }
        auto& block = blocks_[(counter >> 6) % kBlocks];
        auto bit = std::uint64_t{1} << (counter & 63);
        if (block & bit) return false;
        block |= bit;
        return true;
    }

  private:
    std::array<std::uint64_t, kBlocks> blocks_{};
    std::uint64_t greatest_ = 0;
    bool any_ = false;
};

}  // namespace tulvo::wireguard
