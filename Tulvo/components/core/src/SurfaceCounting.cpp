/*
 * Keeps each surface's share of the store's shared counter at one or zero: counted_ records
 * whether the share is held, so repeated or overlapping reports cannot change the count twice.
 */
#include "Tulvo/components/core/SurfaceCounting.hpp"

#include <algorithm>

namespace tulvo::components::core {

void SurfaceTrackingState::visibilityReported(bool visible) {
    if (visible == visible_) return;
    visible_ = visible;
    if (visible) {
        if (counted_) return;
        counted_ = true;
        const int count = counter_.visibleSurfaces() + 1;
        counter_.setVisibleSurfaces(count);
        if (count == 1 && counter_.isPolling()) counter_.refreshRunning();
    } else {
        countDown();
    }
}

void SurfaceTrackingState::disappeared() {
    // Reset here too, so that a later report of true counts as a change and the surface can be
    // counted again.
    visible_ = false;
    countDown();
}

void SurfaceTrackingState::countDown() {
    if (!counted_) return;
    counted_ = false;
    counter_.setVisibleSurfaces(std::max(counter_.visibleSurfaces() - 1, 0));
}

bool isWindowVisible(const WindowFacts& facts) noexcept {
    return facts.inWindow && facts.shown && !facts.minimized && facts.exposed;
}

}  // namespace tulvo::components::core
