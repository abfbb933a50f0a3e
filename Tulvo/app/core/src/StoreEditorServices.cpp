/*
 * Carries out the editor's services against a TunnelStore: name checks, saves, announcements and
 * name watching are forwarded to it, while selection goes to a callback and local networks come
 * from the system. The object is handed out as a shared pointer, so a running save can keep it
 * alive after the editor is gone.
 */
#include "Tulvo/app/core/EditorServices.hpp"
#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/appcore/system/LocalNetworks.hpp"

namespace tulvo::app::core {

namespace {

class StoreServices final : public EditorServices {
  public:
    StoreServices(appcore::TunnelStore& store, std::function<void(const UUID&)> select)
        : store_(store), select_(std::move(select)) {}

    std::optional<std::string> nameTakenMessage(const std::string& name,
                                                const std::optional<UUID>& excluding) const override {
        return store_.nameTakenMessage(name, excluding);
    }

    QCoro::Task<UUID> save(std::optional<UUID> id, std::string name, std::string wgQuick,
                           TunnelPreferences preferences) override {
        // The editor's saves wait for the extension when a running tunnel is restarted.
        QCoro::Task<UUID> task = store_.save(std::move(id), std::move(name), std::move(wgQuick),
                                             std::optional<TunnelPreferences>(std::move(preferences)), true);
        const UUID saved = co_await task;
        co_return saved;
    }

    std::vector<IPCIDR> localNetworks() override { return tulvo::appcore::system::localNetworks(); }

    void select(const UUID& tunnel) override {
        // The callback is optional; without one, selecting does nothing.
        if (select_) select_(tunnel);
    }

    void announce(const std::string& text) override { store_.announce(text); }

    void watchNames(QObject* receiver, std::function<void()> changed) override {
        // The receiver is the connection's context: Qt disconnects when it is destroyed, so the
        // callback may capture it.
        QObject::connect(&store_, &appcore::TunnelStore::tunnelsChanged, receiver, std::move(changed));
    }

  private:
    // Held by reference, so the store must outlive this object and any save still running on it.
    appcore::TunnelStore& store_;
    std::function<void(const UUID&)> select_;
};

}  // namespace

std::shared_ptr<EditorServices> storeEditorServices(appcore::TunnelStore& store,
                                                    std::function<void(const UUID&)> select) {
    return std::make_shared<StoreServices>(store, std::move(select));
}

}  // namespace tulvo::app::core
