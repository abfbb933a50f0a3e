/*
 * Recycles fixed-size packet blocks through a bounded lock-free ring and hands them out as
 * move-only buffers. Taking a buffer pops an idle block or allocates one; dropping the buffer
 * gives the block back through its core pointer, and it is freed if the ring is full or the pool
 * closed. The core counts one reference for the pool and one for each existing block, idle or in
 * use, so buffers may outlive their BufferPool.
 */
#include "buffer_pool.hpp"

#include <bit>
#include <cassert>
#include <stdexcept>

namespace tulvo::wireguard {

namespace detail {

PoolCore::PoolCore(std::size_t retained) {
    // A power of two lets mask_ replace a modulo: 5 becomes 8. At least two cells are needed,
    // because with one a filled cell's sequence would look free to the next push.
    std::size_t n = std::bit_ceil(std::max<std::size_t>(retained, 2));
    cells_ = std::vector<Cell>(n);
    for (std::size_t i = 0; i < n; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    mask_ = n - 1;
}

PoolCore::~PoolCore() = default;

// A cell is free for push number pos when its sequence equals pos, and filled for pop number pos
// when it equals pos + 1. In a ring of 8, push 3 sets cell 3 to 4, and pop 3 sets it to 11, the
// next push that lands there.
bool PoolCore::push(PoolBlock* block) {
    std::size_t pos = enqueuePos_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[pos & mask_];
        std::size_t seq = cell.sequence.load(std::memory_order_acquire);
        auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
        if (diff == 0) {
            // Winning the exchange claims the cell. The block is written before the release store,
            // so a pop that acquires the new sequence sees it. A failed exchange reloads pos.
            if (enqueuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                cell.block = block;
                cell.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            return false;  // full
        } else {
            pos = enqueuePos_.load(std::memory_order_relaxed);
        }
    }
}

PoolBlock* PoolCore::pop() {
    std::size_t pos = dequeuePos_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[pos & mask_];
        std::size_t seq = cell.sequence.load(std::memory_order_acquire);
        auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
        if (diff == 0) {
            if (dequeuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                PoolBlock* block = cell.block;
                cell.sequence.store(pos + mask_ + 1, std::memory_order_release);
                return block;
            }
        } else if (diff < 0) {
            return nullptr;  // empty
        } else {
            pos = dequeuePos_.load(std::memory_order_relaxed);
        }
    }
}

PoolBlock* PoolCore::take() {
    // A recycled block still carries its core reference; only a new one adds to the count.
    if (PoolBlock* b = pop()) return b;
    auto* b = new PoolBlock;
    b->core = this;
    allocated_.fetch_add(1, std::memory_order_relaxed);
    addRef();
    return b;
}

void PoolCore::give(PoolBlock* block) {
    if (closed_.load(std::memory_order_seq_cst) || !push(block)) {
        delete block;
        allocated_.fetch_sub(1, std::memory_order_relaxed);
        // May delete this core, so nothing may touch a member afterwards.
        unref();
        return;
    }
    // The pool may have closed while the block went in: whoever sees that drains.
    if (closed_.load(std::memory_order_seq_cst)) drain();
}

void PoolCore::drain() {
    addRef();  // keep this core alive while draining
    while (PoolBlock* b = pop()) {
        delete b;
        allocated_.fetch_sub(1, std::memory_order_relaxed);
        unref();
    }
    unref();
}

void PoolCore::close() {
    closed_.store(true, std::memory_order_seq_cst);
    drain();
    // Drops the pool's own reference, the one refs_ starts with.
    unref();
}

void PoolCore::unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace detail

std::uint8_t* BufferAccess::blockStart(const PacketBuffer& b) {
    return b.block_->storage;
}

PacketBuffer::PacketBuffer(PacketBuffer&& other) noexcept
    : block_(other.block_), offset_(other.offset_), size_(other.size_) {
    other.block_ = nullptr;
    other.size_ = 0;
}

PacketBuffer& PacketBuffer::operator=(PacketBuffer&& other) noexcept {
    if (this != &other) {
        // The block held so far must go back to its pool before the pointer is overwritten.
        release();
        block_ = other.block_;
        offset_ = other.offset_;
        size_ = other.size_;
        other.block_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

PacketBuffer::~PacketBuffer() {
    release();
}

std::uint8_t* PacketBuffer::data() const {
    return block_ ? block_->storage + offset_ : nullptr;
}

std::size_t PacketBuffer::capacity() const {
    // Runs from the window's start to the end of the packet area and leaves out the tailroom.
    // Moving the offset from 32 to 16 therefore adds 16 bytes.
    return block_ ? kBufferHeadroom + kCapacity - offset_ : 0;
}

void PacketBuffer::resize(std::size_t size) {
    if (size > capacity()) throw std::length_error("packet buffer overflow");
    size_ = size;
}

void PacketBuffer::release() {
    if (block_) {
        block_->core->give(block_);
        block_ = nullptr;
        size_ = 0;
    }
}

// The deleter closes the core instead of deleting it, since buffers still in use refer to it; the
// last reference deletes it.
BufferPool::BufferPool(std::size_t retained)
    : core_(new detail::PoolCore(retained), [](detail::PoolCore* c) { c->close(); }) {}

BufferPool::~BufferPool() = default;

PacketBuffer BufferPool::take() {
    return PacketBuffer(core_->take(), kBufferHeadroom);
}

std::size_t BufferPool::allocated() const {
    return core_->allocated();
}

}  // namespace tulvo::wireguard
