#pragma once
// Shared set-up of the window tests: the application of tests/support/qt, fixed keys, and a fake
// of the services the editor uses.

#include <QCoro/QCoroTask>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/app/core/EditorServices.hpp"
#include "TulvoKit/WGKey.hpp"
#include "tests/support/qt/application.hpp"

namespace tulvo::app::testing {

using testsupport::qt::ensureApplication;

// A fixed private key made of one repeated byte, as base64.
std::string privateKeyText(std::uint8_t fill);
// The public key of privateKeyText(fill).
std::string publicKeyText(std::uint8_t fill);

// A debounce timer that runs on virtual time.
class FakeTimer final : public core::DebounceTimer {
  public:
    void start(std::chrono::milliseconds delay, std::function<void()> action) override {
        due_ = now_ + delay;
        action_ = std::move(action);
    }
    void stop() override { action_ = nullptr; }
    // Moves virtual time on, running the pending action when it falls due.
    void advance(std::chrono::milliseconds by) {
        now_ += by;
        if (action_ && now_ >= due_) {
            auto action = std::move(action_);
            action_ = nullptr;
            action();
        }
    }
    bool pending() const { return static_cast<bool>(action_); }

  private:
    std::chrono::milliseconds now_{0};
    std::chrono::milliseconds due_{0};
    std::function<void()> action_;
};

// The editor's services without a store: names taken from a list, saves that end when the test
// says so, and a record of every selection and announcement.
class FakeServices final : public core::EditorServices {
  public:
    struct SaveCall {
        std::optional<UUID> id;
        std::string name;
        std::string wgQuick;
        TunnelPreferences preferences;
    };

    std::optional<std::string> nameTakenMessage(const std::string& name,
                                                const std::optional<UUID>& excluding) const override;
    QCoro::Task<UUID> save(std::optional<UUID> id, std::string name, std::string wgQuick,
                           TunnelPreferences preferences) override;
    std::vector<IPCIDR> localNetworks() override { return networks; }
    void select(const UUID& tunnel) override { selections.push_back(tunnel); }
    void announce(const std::string& text) override { announcements.push_back(text); }
    void watchNames(QObject*, std::function<void()> changed) override { namesChanged = std::move(changed); }

    // Ends the oldest running save: with the id, or with a failure of that description.
    void finishSave(UUID id);
    void failSave(std::string description);
    bool saveRunning() const { return waiting_ != nullptr; }

    struct Named {
        UUID id;
        std::string name;
    };
    std::vector<Named> tunnels;
    std::function<void()> namesChanged;
    std::vector<IPCIDR> networks;
    std::vector<SaveCall> saves;
    std::vector<UUID> selections;
    std::vector<std::string> announcements;

  private:
    struct Waiting;
    std::shared_ptr<Waiting> waiting_;
};

}  // namespace tulvo::app::testing
