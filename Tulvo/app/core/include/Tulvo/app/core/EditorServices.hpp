#pragma once
// What the tunnel editor needs of the rest of the app, kept narrow so that the editor can be
// driven without a real tunnel store: the store's name check and save, the computer's own
// networks, the dashboard's selection and spoken announcements. The app wires it to its model.

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/TunnelPreferences.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo::appcore {
class TunnelStore;
}  // namespace tulvo::appcore

namespace tulvo::app::core {

class EditorServices {
  public:
    virtual ~EditorServices() = default;

    // The sentence saying that a tunnel other than `excluding` already has the name; none when
    // the name is free.
    virtual std::optional<std::string> nameTakenMessage(const std::string& name,
                                                        const std::optional<UUID>& excluding) const = 0;
    // Stores the tunnel (a new one when `id` is absent) and returns its id. A failure is thrown
    // as an error whose description is a sentence for the user.
    virtual QCoro::Task<UUID> save(std::optional<UUID> id, std::string name, std::string wgQuick,
                                   TunnelPreferences preferences) = 0;
    // The networks of this computer's own interfaces, for the overlap checks.
    virtual std::vector<IPCIDR> localNetworks() = 0;
    // Makes the tunnel the dashboard's selection.
    virtual void select(const UUID& tunnel) = 0;
    // Speaks the text to assistive technologies.
    virtual void announce(const std::string& text) = 0;
    // Calls `changed` (in the receiver's context, until it is destroyed) whenever the names that
    // nameTakenMessage() checks against may have changed.
    virtual void watchNames(QObject* receiver, std::function<void()> changed) = 0;
};

// The services on the app's tunnel store: its name check and save (which restarts a running
// tunnel when it must, and waits for the extension to be ready), this computer's networks, and
// the store's announcements. `select` makes a tunnel the dashboard's selection. The store must
// outlive the services.
std::shared_ptr<EditorServices> storeEditorServices(appcore::TunnelStore& store,
                                                    std::function<void(const UUID&)> select);

// A timer that runs one action once after a delay, restartable; the editor's debounce runs on it
// so that tests can run it on virtual time.
class DebounceTimer {
  public:
    virtual ~DebounceTimer() = default;
    // Starts the timer again; an action that has not run yet is dropped.
    virtual void start(std::chrono::milliseconds delay, std::function<void()> action) = 0;
    // Drops the pending action, if any.
    virtual void stop() = 0;
};

// A DebounceTimer on the Qt event loop of the calling thread.
std::unique_ptr<DebounceTimer> makeEventLoopTimer();

}  // namespace tulvo::app::core
