/*
 * Builds keys from one repeated byte, so that tests get the same text on each run, and stands in
 * for the services an editor saves through. A save is recorded and then suspended until the test
 * decides its outcome. Finishing or failing it stores that outcome in shared state and resumes the
 * coroutine inside the same call. There is one slot for a waiting save, so a save must be pending
 * before it is ended.
 */
#include "Tulvo/app/testing/TestSupport.hpp"

#include <strings.h>

#include "Tulvo/backend/Errors.hpp"

namespace tulvo::app::testing {

std::string privateKeyText(std::uint8_t fill) {
    WGKey::Bytes bytes;
    bytes.fill(fill);
    return WGKey(bytes).base64();
}

std::string publicKeyText(std::uint8_t fill) {
    WGKey::Bytes bytes;
    bytes.fill(fill);
    return WGKey(bytes).publicKey().base64();
}

struct FakeServices::Waiting {
    std::coroutine_handle<> handle;
    std::optional<UUID> result;
    std::optional<std::string> failure;

    bool await_ready() const noexcept { return result || failure; }
    void await_suspend(std::coroutine_handle<> h) noexcept { handle = h; }
    UUID await_resume() const {
        // The failure leaves as an exception, so the caller of save() meets it at its co_await.
        if (failure) throw backend::BackendError::message(*failure);
        return *result;
    }
};

std::optional<std::string> FakeServices::nameTakenMessage(const std::string& name,
                                                          const std::optional<UUID>& excluding) const {
    for (const auto& tunnel : tunnels) {
        // A tunnel being edited may keep its own name.
        if (excluding && tunnel.id == *excluding) continue;
        if (strcasecmp(tunnel.name.c_str(), name.c_str()) == 0) {
            return "A tunnel named “" + name + "” already exists.";
        }
    }
    return std::nullopt;
}

QCoro::Task<UUID> FakeServices::save(std::optional<UUID> id, std::string name, std::string wgQuick,
                                     TunnelPreferences preferences) {
    saves.push_back({id, name, wgQuick, preferences});
    // Shared between the slot and the coroutine's awaiter, so the state outlives the emptying of
    // the slot.
    auto waiting = std::make_shared<Waiting>();
    waiting_ = waiting;
    struct Awaiter {
        std::shared_ptr<Waiting> w;
        bool await_ready() const noexcept { return w->await_ready(); }
        void await_suspend(std::coroutine_handle<> h) noexcept { w->await_suspend(h); }
        UUID await_resume() const { return w->await_resume(); }
    };
    Awaiter awaiter{waiting};
    const UUID result = co_await awaiter;
    co_return result;
}

void FakeServices::finishSave(UUID id) {
    // The slot is emptied before the resume, since the resumed code may start another save and
    // fill it again.
    auto waiting = std::move(waiting_);
    waiting->result = id;
    waiting->handle.resume();
}

void FakeServices::failSave(std::string description) {
    auto waiting = std::move(waiting_);
    waiting->failure = std::move(description);
    waiting->handle.resume();
}

}  // namespace tulvo::app::testing
