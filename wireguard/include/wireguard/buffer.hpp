// Pooled packet buffers of the data path.
//
// A PacketBuffer owns one pooled block with a packet area of kCapacity bytes starting at data().
// The block has room before and after that area, where the device writes the transport header and
// the authentication tag in place, so a packet is never copied on its way through the device.
// Dropping the buffer returns its block to the pool it came from; a pool keeps its blocks for
// reuse, so steady traffic allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tulvo::wireguard {

namespace detail {
struct PoolBlock;
class PoolCore;
}  // namespace detail

class PacketBuffer {
  public:
    static constexpr std::size_t kCapacity = 4096;

    PacketBuffer() = default;
    PacketBuffer(PacketBuffer&& other) noexcept;
    PacketBuffer& operator=(PacketBuffer&& other) noexcept;
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;
    ~PacketBuffer();

    explicit operator bool() const { return block_ != nullptr; }
    std::uint8_t* data() const;
    std::size_t size() const { return size_; }
    // Bytes that may be written from data() on.
    std::size_t capacity() const;
    // Sets the packet's length (at most capacity()).
    void resize(std::size_t size);
    std::span<std::uint8_t> bytes() const { return {data(), size_}; }
    // Returns the block to its pool now.
    void release();

  private:
    friend class BufferPool;
    friend struct BufferAccess;
    PacketBuffer(detail::PoolBlock* block, std::size_t offset) : block_(block), offset_(offset) {}
    detail::PoolBlock* block_ = nullptr;
    std::size_t offset_ = 0;  // of data() from the start of the block's storage
    std::size_t size_ = 0;
};

// A pool of packet buffers; take() and dropping buffers are safe from any thread, without a lock.
class BufferPool {
  public:
    // Keeps up to `retained` idle blocks (more are freed when they come back).
    explicit BufferPool(std::size_t retained = 1024);
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // An empty buffer (size 0, capacity kCapacity) from the pool; allocates only when no idle block
    // is left.
    PacketBuffer take();
    // Blocks allocated so far (idle and in use).
    std::size_t allocated() const;

  private:
    std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace tulvo::wireguard
