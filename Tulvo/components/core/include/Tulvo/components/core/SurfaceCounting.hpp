#pragma once
// Counting the windows that show live data. The tunnel store polls running tunnels quickly
// while at least one such window is visible on screen and slowly otherwise; every window that
// shows live data counts itself as one visible surface while it is actually visible (not merely
// open), and stops counting when it is hidden, covered, minimised or closed.
//
// Plain value code without widgets; SurfaceTracking (Tulvo/components/WindowVisibility.hpp) feeds it what a
// window reports.

namespace tulvo::components::core {

// What the store offers the surfaces: its counter, whether its polling loop runs, and a way to
// start one polling pass at once.
class SurfaceCounter {
  public:
    virtual ~SurfaceCounter() = default;
    virtual int visibleSurfaces() const = 0;
    virtual void setVisibleSurfaces(int count) = 0;
    virtual bool isPolling() const = 0;
    // Starts one polling pass on a later turn and returns at once.
    virtual void refreshRunning() = 0;
};

// One surface's part in the count. Counts itself once when its window becomes visible and takes
// itself away once when the window stops being visible or the surface goes, whichever comes
// first: a closing window reports both, and only one of them counts down. The first visible
// surface while the store polls starts a pass at once, rather than waiting for the slow loop's
// next one.
class SurfaceTrackingState {
  public:
    explicit SurfaceTrackingState(SurfaceCounter& counter) : counter_(counter) {}

    // A visibility report of the surface's window; only a change from the last one counts.
    void visibilityReported(bool visible);
    // The surface's content goes away (its window closes, or it leaves the window).
    void disappeared();

    bool isVisible() const noexcept { return visible_; }
    bool isCounted() const noexcept { return counted_; }

  private:
    void countDown();

    SurfaceCounter& counter_;
    bool visible_ = false;
    bool counted_ = false;
};

// Whether a window counts as visible on screen.
struct WindowFacts {
    bool inWindow = false;   // the watched view is inside a window at all
    bool shown = false;      // that window is shown (not hidden or closed)
    bool minimized = false;  // it is minimised
    bool exposed = false;    // the window system shows some of it (not fully covered)
};
bool isWindowVisible(const WindowFacts& facts) noexcept;

}  // namespace tulvo::components::core
