#pragma once
// Whether a view's window is actually visible on screen, and the visible-surface count of the
// windows that show live data.
//
// The desktop offers no occlusion notifications as such; a window counts as visible while the
// view is shown in it, it is not minimised and the window system exposes it (Qt's exposure:
// an unmapped window, and on X11 a fully covered one, is not exposed).

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <memory>
#include <vector>

#include "Tulvo/components/core/SurfaceCounting.hpp"

class QWidget;

namespace tulvo::components {

// Reports whether the window of a view is visible: once when it is made, and again whenever the
// view moves into, out of or between windows and whenever its window is shown, hidden,
// minimised, restored, covered or uncovered. Each report is computed when the change happens and
// delivered on a later turn of the event loop, also when the value did not change.
class WindowVisibilityReader : public QObject {
    Q_OBJECT

  public:
    // Watches `view`; the reader belongs to it.
    explicit WindowVisibilityReader(QWidget* view);

    // What the window of a view is like now.
    static core::WindowFacts factsOf(const QWidget* view);

    // Computes the visibility now and delivers it later.
    void reportVisibility();

  Q_SIGNALS:
    void visibilityReported(bool visible);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Watches the view, its ancestors and its window anew.
    void rewatch();

    QPointer<QWidget> view_;
    std::vector<QPointer<QWidget>> chain_;
    QPointer<QWindow> handle_;
    QMetaObject::Connection handleConnection_;
};

// Counts a window's content as one visible surface while its window is visible (see
// SurfaceTrackingState): in a counter it is handed and keeps (the tunnel store's, which counts
// nothing once the store is gone), or in one it is lent, which must then outlive it. Belongs to the
// content.
class SurfaceTracking : public QObject {
    Q_OBJECT

  public:
    SurfaceTracking(QWidget* content, std::unique_ptr<core::SurfaceCounter> counter);
    SurfaceTracking(QWidget* content, core::SurfaceCounter& counter);
    ~SurfaceTracking() override;

    const core::SurfaceTrackingState& state() const noexcept { return state_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    SurfaceTracking(QWidget* content, std::unique_ptr<core::SurfaceCounter> own,
                    core::SurfaceCounter* counter);

    std::unique_ptr<core::SurfaceCounter> own_;
    core::SurfaceTrackingState state_;
};

}  // namespace tulvo::components
