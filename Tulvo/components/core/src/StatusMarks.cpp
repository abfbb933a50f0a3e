#include "Tulvo/components/core/StatusMarks.hpp"

#include "Tulvo/backend/Formatters.hpp"
#include "Tulvo/backend/Utf8.hpp"

namespace tulvo::components::core {

StatusDotLook statusDotLook(backend::DisplayHealth health) {
    switch (health) {
        case backend::DisplayHealth::off:
            return {"circle", Ink::secondary, true, title(health)};
        case backend::DisplayHealth::connecting:
            return {"circle.dotted", Ink::warning, true, title(health)};
        case backend::DisplayHealth::healthy:
            return {"checkmark.circle.fill", Ink::healthy, true, title(health)};
        case backend::DisplayHealth::degraded:
            return {"exclamationmark.triangle.fill", Ink::warning, false, title(health)};
        case backend::DisplayHealth::error:
            return {"xmark.octagon.fill", Ink::error, false, title(health)};
    }
    return {"circle", Ink::secondary, true, title(backend::DisplayHealth::off)};
}

std::array<RateRow, 2> rateRows(const std::optional<backend::RateSample>& sample) {
    const auto row = [&](RateDirection direction) {
        const bool down = direction == RateDirection::download;
        RateRow r{direction, down ? "arrow.down" : "arrow.up", {}, {}};
        QString spoken;
        if (sample) {
            const double rate = down ? sample->rx : sample->tx;
            r.text = backend::formatRate(backend::clampedByteCount(rate));
            // Spoken from the measured value itself; only the shown text is clamped.
            spoken = backend::qs(backend::spokenRate(rate));
        } else {
            r.text = "\u2013";
            //: Spoken in place of a rate while a tunnel has no measurement yet.
            spoken = QCoreApplication::translate("Tulvo", "No data yet");
        }
        if (down) {
            //: Spoken label of a tunnel’s download rate. The placeholder is the rate, such as “12
            //: kilobytes per second”.
            r.accessibilityLabel =
                backend::utf8(QCoreApplication::translate("Tulvo", "Download %1").arg(spoken));
        } else {
            //: Spoken label of a tunnel’s upload rate. The placeholder is the rate.
            r.accessibilityLabel =
                backend::utf8(QCoreApplication::translate("Tulvo", "Upload %1").arg(spoken));
        }
        return r;
    };
    return {row(RateDirection::download), row(RateDirection::upload)};
}

}  // namespace tulvo::components::core
