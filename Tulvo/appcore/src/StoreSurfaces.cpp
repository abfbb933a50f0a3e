// The tunnel store's visible-surface count as the views' surface tracking sees it.

#include <QMetaObject>
#include <QPointer>

#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/components/core/SurfaceCounting.hpp"

namespace tulvo::appcore {

namespace {

// The tunnel store as the counter; a store that is gone counts nothing.
class StoreSurfaces : public components::core::SurfaceCounter {
  public:
    explicit StoreSurfaces(TunnelStore& store) : store_(&store) {}
    int visibleSurfaces() const override { return store_ ? store_->visibleSurfaces() : 0; }
    void setVisibleSurfaces(int count) override {
        if (store_) store_->setVisibleSurfaces(count);
    }
    bool isPolling() const override { return store_ && store_->hasPollTask(); }
    void refreshRunning() override {
        // On a later turn of the event loop; the pass runs on by itself.
        if (!store_) return;
        QMetaObject::invokeMethod(
            store_,
            [store = store_] {
                if (store) store->refreshRunning();
            },
            Qt::QueuedConnection);
    }

  private:
    QPointer<TunnelStore> store_;
};

}  // namespace

std::unique_ptr<components::core::SurfaceCounter> TunnelStore::surfaceCounter() {
    return std::make_unique<StoreSurfaces>(*this);
}

}  // namespace tulvo::appcore
