// Internal layout of pooled packet blocks.
#pragma once

#include "wireguard/buffer.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tulvo::wireguard {

// Room before the packet area (transport header written in place) and after it (padding and the
// authentication tag).
inline constexpr std::size_t kBufferHeadroom = 32;
inline constexpr std::size_t kBufferTailroom = 32;
inline constexpr std::size_t kBlockStorage = kBufferHeadroom + PacketBuffer::kCapacity + kBufferTailroom;

namespace detail {

struct PoolBlock {
    PoolCore* core;
    alignas(64) std::uint8_t storage[kBlockStorage];
};

// A bounded lock-free queue of idle blocks (multi-producer, multi-consumer).
class PoolCore {
  public:
    explicit PoolCore(std::size_t retained);
    ~PoolCore();

    PoolBlock* take();
    void give(PoolBlock* block);
    void close();  // the owning pool is gone: idle blocks are freed, returning ones too
    void unref();
    std::size_t allocated() const { return allocated_.load(std::memory_order_relaxed); }
    void addRef() { refs_.fetch_add(1, std::memory_order_relaxed); }

  private:
    struct Cell {
        std::atomic<std::size_t> sequence;
        PoolBlock* block;
    };
    bool push(PoolBlock* block);
    PoolBlock* pop();
    void drain();

    std::vector<Cell> cells_;
    std::size_t mask_;
    alignas(64) std::atomic<std::size_t> enqueuePos_{0};
    alignas(64) std::atomic<std::size_t> dequeuePos_{0};
    alignas(64) std::atomic<std::size_t> refs_{1};
    std::atomic<std::size_t> allocated_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace detail

// Lets the device move a buffer's window inside its block.
struct BufferAccess {
    static std::size_t offset(const PacketBuffer& b) { return b.offset_; }
    static void setWindow(PacketBuffer& b, std::size_t offset, std::size_t size) {
        b.offset_ = offset;
        b.size_ = size;
    }
    static std::uint8_t* blockStart(const PacketBuffer& b);
};

}  // namespace tulvo::wireguard
