#pragma once
// The app's symbols. Views name a symbol ("arrow.down", "xmark.octagon.fill", …); each name has a
// freedesktop icon-theme name, used when the desktop's icon theme has that icon, and a drawing
// of our own, shipped with the app, used everywhere else. So every symbol shows on any desktop.
//
// Theme icons are looked up by their monochrome ("-symbolic") names only, so a tinted symbol
// always comes out as a clean silhouette in the tint colour. Views draw symbols tinted (in an
// Ink or a system colour of their appearance); symbolIcon() alone keeps the drawing's own colour.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <optional>
#include <span>
#include <string_view>

namespace tulvo::components {

struct SymbolName {
    std::string_view name;       // as the views name it
    std::string_view themeName;  // in freedesktop icon themes
};

// Every symbol the app knows.
std::span<const SymbolName> symbolNames() noexcept;

// Whether the app knows a symbol of that name.
bool isKnownSymbol(std::string_view name) noexcept;

// The symbol as an icon: the theme's icon when the current theme has it, else our drawing;
// a null icon for an unknown name.
QIcon symbolIcon(std::string_view name);

// Our own drawing of a symbol, whatever the theme; a null icon for an unknown name.
QIcon fallbackSymbolIcon(std::string_view name);

// The symbol drawn `size` logical pixels square in one colour, for a screen of the given pixel
// ratio; a null pixmap for an unknown name.
QPixmap symbolPixmap(std::string_view name, int size, const QColor& color, qreal devicePixelRatio = 1.0);

// The symbol for a background whose colour the app does not know (a tray on a desktop's panel):
// a light glyph inside a dark outline, which reads on light and dark backgrounds alike. Drawn
// `size` logical pixels square, the outline inside that square.
QPixmap outlinedSymbolPixmap(std::string_view name, int size, qreal devicePixelRatio = 1.0);
// The same as an icon, in every size it is asked for.
QIcon outlinedSymbolIcon(std::string_view name);

// A symbol icon drawn in one colour, in every size it is asked for; disabled, in `disabled`, or
// else in the colour faded.
QIcon tintedSymbolIcon(std::string_view name, const QColor& color, std::optional<QColor> disabled = {});

}  // namespace tulvo::components
