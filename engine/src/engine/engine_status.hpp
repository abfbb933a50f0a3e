// The engine's shared status record: whether a working UDP transport exists, the supervisor's wake-up, the
// interface the next UDP socket is pinned to and whether the TUN device has gone away.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/async/notify.hpp"

namespace tulvo::engine {

struct EngineStatus {
    explicit EngineStatus(uint32_t bind_index) : bind_interface_index(bind_index) {}

    // Bit 0: a working UDP transport exists. Bits 1 to 63: the generation, advanced each time a transport is
    // opened, fails to open or is torn down (the word is generation * 2 + up bit).
    std::atomic<uint64_t> transport_state{0};
    // Asks the supervisor to bring the transport back; keeps at most one pending wake-up.
    async::Notify transport_retry;
    // The interface the next UDP socket is pinned to; 0 for none.
    std::atomic<uint32_t> bind_interface_index;
    // Set once when the TUN device is gone; never cleared.
    std::atomic<bool> tun_closed{false};

    bool transport_up() const { return (transport_state.load() & 1) != 0; }

    // Old value with bit 0 cleared, plus `add` (2: a new generation, down; 3: a new generation, up). Returns
    // the new value.
    uint64_t advance_generation(uint64_t add) {
        uint64_t old = transport_state.load();
        while (!transport_state.compare_exchange_weak(old, (old & ~uint64_t{1}) + add)) {
        }
        return (old & ~uint64_t{1}) + add;
    }
    // The transport is torn down: a new generation, down.
    void mark_transport_down() { advance_generation(2); }
};

}  // namespace tulvo::engine
