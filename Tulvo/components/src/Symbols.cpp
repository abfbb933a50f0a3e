/*
 * Turns symbol names into icons and coloured pixmaps. A table maps each name to an icon-theme
 * name; symbolIcon prefers the theme's drawing and falls back to an SVG in the resources, and
 * symbolPixmap recolours that drawing and caches it. Tinted and outlined icons hold an engine that
 * draws when Qt asks, by way of symbolPixmap, so they can follow the size and pixel ratio. A name
 * outside the table gives a null icon or pixmap.
 */
#include "Tulvo/components/Symbols.hpp"

#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include "Tulvo/backend/Utf8.hpp"

namespace tulvo::components {

namespace {

// Sorted by name.
constexpr std::array symbols = {
    SymbolName{"arrow.clockwise", "view-refresh-symbolic"},
    SymbolName{"arrow.down", "go-down-symbolic"},
    SymbolName{"arrow.down.circle", "system-software-update-symbolic"},
    SymbolName{"arrow.down.circle.fill", "software-update-available-symbolic"},
    SymbolName{"arrow.triangle.2.circlepath", "emblem-synchronizing-symbolic"},
    SymbolName{"arrow.up", "go-up-symbolic"},
    SymbolName{"checkmark.circle.fill", "emblem-default-symbolic"},
    SymbolName{"chevron.down", "pan-down-symbolic"},
    SymbolName{"circle", "radio-symbolic"},
    SymbolName{"circle.dotted", "content-loading-symbolic"},
    SymbolName{"doc.on.clipboard", "edit-paste-symbolic"},
    SymbolName{"doc.on.doc", "edit-copy-symbolic"},
    SymbolName{"ellipsis.circle", "view-more-horizontal-symbolic"},
    SymbolName{"exclamationmark.triangle", "dialog-warning-symbolic"},
    SymbolName{"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    SymbolName{"eye", "view-reveal-symbolic"},
    SymbolName{"eye.slash", "view-conceal-symbolic"},
    SymbolName{"gearshape", "emblem-system-symbolic"},
    SymbolName{"info.circle", "help-about-symbolic"},
    SymbolName{"macwindow", "view-grid-symbolic"},
    SymbolName{"minus.circle", "list-remove-symbolic"},
    SymbolName{"pause", "media-playback-pause-symbolic"},
    SymbolName{"pencil", "document-edit-symbolic"},
    SymbolName{"play", "media-playback-start-symbolic"},
    SymbolName{"plus", "list-add-symbolic"},
    SymbolName{"plus.square.on.square", "edit-duplicate-symbolic"},
    SymbolName{"power", "system-shutdown-symbolic"},
    SymbolName{"square.and.arrow.down", "document-open-symbolic"},
    SymbolName{"square.and.arrow.up", "document-send-symbolic"},
    SymbolName{"stethoscope", "utilities-system-monitor-symbolic"},
    SymbolName{"trash", "user-trash-symbolic"},
    SymbolName{"xmark", "window-close-symbolic"},
    SymbolName{"xmark.octagon.fill", "dialog-error-symbolic"},
};

// The result points into the constant table, so it stays valid for the whole run; null means the
// name is unknown. The scan compares every entry in turn and does not depend on the sorting.
const SymbolName* find(std::string_view name) noexcept {
    for (const SymbolName& s : symbols)
        if (s.name == name) return &s;
    return nullptr;
}

// Draws a square symbol at whatever size Qt asks for, centred in the rectangle it is given.
class SymbolEngine : public QIconEngine {
  public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // The shorter side decides: in a 40 by 24 rectangle the symbol is 24 square and starts 8
        // pixels from the left.
        const int side = std::min(rect.width(), rect.height());
        const QRect target(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side,
                           side);
        painter->drawPixmap(target, drawn(side, mode, ratio));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap result(size);
        // A new QPixmap has undefined contents, and the symbol covers only part of it.
        result.fill(Qt::transparent);
        QPainter painter(&result);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return result;
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        return drawn(std::min(size.width(), size.height()), mode, scale);
    }

  protected:
    // The symbol `side` logical pixels square, for a screen of the given pixel ratio.
    virtual QPixmap drawn(int side, QIcon::Mode mode, qreal ratio) const = 0;
};

// A symbol in one colour.
class TintedEngine : public SymbolEngine {
  public:
    TintedEngine(std::string name, QColor color, std::optional<QColor> disabled)
        : name_(std::move(name)), color_(color), disabled_(disabled) {}

    // QIcon calls this when it needs an engine of its own, and the caller owns the copy.
    QIconEngine* clone() const override { return new TintedEngine(name_, color_, disabled_); }
    QString key() const override { return QStringLiteral("tulvo.tinted"); }

  protected:
    QPixmap drawn(int side, QIcon::Mode mode, qreal ratio) const override {
        return symbolPixmap(name_, side, colorFor(mode), ratio);
    }

  private:
    // A disabled control shows its symbol faded, as it does its text.
    QColor colorFor(QIcon::Mode mode) const {
        if (mode != QIcon::Disabled) return color_;
        // A disabled colour given by the caller is used as it is, without further fading.
        if (disabled_) return *disabled_;
        QColor faded = color_;
        // Fading multiplies the alpha already there: an opaque colour ends at 0.4, a
        // half-transparent one at 0.2.
        faded.setAlphaF(color_.alphaF() * 0.4f);
        return faded;
    }

    std::string name_;
    QColor color_;
    std::optional<QColor> disabled_;
};

// A symbol light inside a dark outline.
class OutlinedEngine : public SymbolEngine {
  public:
    explicit OutlinedEngine(std::string name) : name_(std::move(name)) {}

    QIconEngine* clone() const override { return new OutlinedEngine(name_); }
    QString key() const override { return QStringLiteral("tulvo.outlined"); }

  protected:
    // The mode is ignored, so a disabled icon looks the same as an enabled one.
    QPixmap drawn(int side, QIcon::Mode, qreal ratio) const override {
        return outlinedSymbolPixmap(name_, side, ratio);
    }

  private:
    std::string name_;
};

}  // namespace

std::span<const SymbolName> symbolNames() noexcept {
    return symbols;
}

bool isKnownSymbol(std::string_view name) noexcept {
    return find(name) != nullptr;
}

QIcon fallbackSymbolIcon(std::string_view name) {
    if (!find(name)) return {};
    // The file carries the symbol's own name, not the theme's: "trash" reads :/symbols/trash.svg.
    return QIcon(QStringLiteral(":/symbols/") + backend::qs(name) + QStringLiteral(".svg"));
}

QIcon symbolIcon(std::string_view name) {
    const SymbolName* symbol = find(name);
    if (!symbol) return {};
    const QString themeName = backend::qs(symbol->themeName);
    // "gearshape" becomes the theme's emblem-system-symbolic if the theme has it, and otherwise
    // the drawing named gearshape in the resources.
    if (QIcon::hasThemeIcon(themeName)) return QIcon::fromTheme(themeName);
    return fallbackSymbolIcon(name);
}

QPixmap symbolPixmap(std::string_view name, int size, const QColor& color, qreal devicePixelRatio) {
    if (!find(name) || size <= 0) return {};
    // The theme is part of the key: a new theme gives new drawings.
    const QString key = QStringLiteral("tulvo.symbol/%1/%2/%3/%4/%5")
                            .arg(backend::qs(name), QString::number(size), QString::number(color.rgba(), 16),
                                 QString::number(devicePixelRatio), QIcon::themeName());
    QPixmap pixmap;
    // The cache may drop entries whenever it needs room, so a miss is normal and everything below
    // must be able to draw the symbol again from nothing.
    if (QPixmapCache::find(key, &pixmap)) return pixmap;
    const QIcon icon = symbolIcon(name);
    // From here on sizes are in device pixels: 16 at a ratio of 1.5 gives 24.
    const int pixels = static_cast<int>(std::lround(size * devicePixelRatio));
    // The ratio is already in the pixel count, so the icon is asked at 1.0; passing the real ratio
    // would apply it twice.
    QPixmap source = icon.pixmap(QSize(pixels, pixels), 1.0);
    pixmap = QPixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is given its ratio, cached and
        // returned, because a pixmap should not be copied while it is being painted on.
        QPainter painter(&pixmap);
        // An icon may return a pixmap smaller than the size asked for, so it is centred rather
        // than assumed to fill the square.
        const QRect target((pixels - source.width()) / 2, (pixels - source.height()) / 2, source.width(),
                           source.height());
        painter.drawPixmap(target, source);
        // SourceIn keeps the alpha of what is already drawn and replaces its colour. This needs
        // the transparent background from above: on an opaque one the whole square would be
        // filled.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
    }
    // Set only after painting, since a painter on a pixmap with a ratio would scale the
    // device-pixel coordinates used above.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

// Builds a light glyph over a widened dark one, with both colours fixed. The composite is drawn
// anew on each call; only the two plain glyphs it is made from go through symbolPixmap's cache.
QPixmap outlinedSymbolPixmap(std::string_view name, int size, qreal devicePixelRatio) {
    if (!find(name) || size <= 0) return {};
    static const QColor glyph(0xF5, 0xF5, 0xF5);
    static const QColor outline(0x16, 0x16, 0x16);
    const int pixels = static_cast<int>(std::lround(size * devicePixelRatio));
    // About a fourteenth of the side each way: a pixel and a half at the usual tray sizes.
    const qreal width = std::max(1.0, pixels / 14.0);
    // Rounding up keeps the shifted copies inside the pixmap. At 22 pixels the outline is about
    // 1.57 wide, the inset 2 and the glyph 18.
    const int inset = static_cast<int>(std::ceil(width));
    const int inner = pixels - 2 * inset;
    // At 1 or 2 pixels the inset of 1 on each side leaves no room for a glyph.
    if (inner <= 0) return {};
    const QPixmap dark = symbolPixmap(name, inner, outline, 1.0);
    QPixmap out(pixels, pixels);
    out.fill(Qt::transparent);
    {
        QPainter painter(&out);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The dark glyph moved all around a circle, and half way there, widens it into the outline.
        constexpr int steps = 16;
        for (const qreal radius : {width, width / 2}) {
            for (int k = 0; k < steps; ++k) {
                // 16 steps put the copies 22.5 degrees apart. With the second, smaller circle that
                // makes 32 draws, the inner ones filling gaps that thin strokes would leave
                // between glyph and outline.
                const qreal angle = 2 * std::numbers::pi * k / steps;
                painter.drawPixmap(
                    QPointF(inset + radius * std::cos(angle), inset + radius * std::sin(angle)), dark);
            }
        }
        // The light glyph comes last, since the dark copies cover its place too.
        painter.drawPixmap(QPoint(inset, inset), symbolPixmap(name, inner, glyph, 1.0));
    }
    out.setDevicePixelRatio(devicePixelRatio);
    return out;
}

QIcon outlinedSymbolIcon(std::string_view name) {
    // Without this check an unknown name would give an icon that is not null but draws nothing.
    if (!find(name)) return {};
    return QIcon(new OutlinedEngine(std::string(name)));
}

QIcon tintedSymbolIcon(std::string_view name, const QColor& color, std::optional<QColor> disabled) {
    if (!find(name)) return {};
    // The QIcon takes ownership of the engine.
    return QIcon(new TintedEngine(std::string(name), color, disabled));
}

}  // namespace tulvo::components
