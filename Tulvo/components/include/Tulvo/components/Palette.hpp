#pragma once
// How widgets get their colours. The app-wide Appearance lives in AppearanceSource; a window or
// any other part of the widget tree can be given an Appearance of its own (setAppearance), and
// a highlighted row a background prominence of its own (setBackgroundProminence); a widget reads
// what reaches it with appearanceOf() and inkColor(). The system colours of an Appearance become
// the QPalette that Qt's styles draw with (paletteFor), so ordinary widgets follow too.

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPalette>
#include <functional>
#include <string_view>

#include "Tulvo/components/core/Appearance.hpp"

class QAbstractButton;
class QWidget;

namespace tulvo::components {

QColor toQColor(const core::Rgb& rgb);

// A complete palette in the appearance's system colours.
QPalette paletteFor(const core::Appearance& appearance);

// The app-wide appearance. On the main thread only.
class AppearanceSource : public QObject {
    Q_OBJECT

  public:
    static AppearanceSource& instance();

    // Until something sets it: light or dark after the platform's palette, standard contrast.
    const core::Appearance& current() const noexcept { return current_; }
    // Stores the appearance, gives the application its palette and tells every watcher.
    void setCurrent(const core::Appearance& appearance);

    // Light or dark after the lightness of a palette's window colour.
    static core::Appearance guessFrom(const QPalette& palette);

  Q_SIGNALS:
    void changed(const tulvo::components::core::Appearance& appearance);

  private:
    AppearanceSource();
    core::Appearance current_;
};

// The appearance that reaches `widget`: the one given to it or to its nearest ancestor, else the
// app-wide one.
core::Appearance appearanceOf(const QWidget* widget);
// Gives `root` and everything inside it an appearance of its own, with its palette.
void setAppearance(QWidget* root, const core::Appearance& appearance);

core::BackgroundProminence backgroundProminenceOf(const QWidget* widget);
void setBackgroundProminence(QWidget* root, core::BackgroundProminence prominence);

// An Ink or a system colour as drawn inside `widget`.
QColor inkColor(core::Ink ink, const QWidget* widget);
QColor systemColor(core::SystemColor color, const QWidget* widget);
// Draws the widget's text (its palette's WindowText) in `color`.
void setTextColor(QWidget* widget, const QColor& color);

// A symbol in the text colours of `widget`'s palette (that of its appearance): its button text
// colour, and the palette's disabled one where it is shown disabled (a menu item, a button).
QIcon labelSymbolIcon(std::string_view symbol, const QWidget* widget);
// Shows the symbol on the button in those colours, now and whenever its appearance or palette
// changes; called again, it shows another symbol.
void setLabelSymbol(QAbstractButton* button, std::string_view symbol);

// Calls `apply` now and again whenever the appearance or the background prominence that reaches
// `widget` may have changed (a new app-wide or inherited appearance, a new parent). The watch
// ends with the widget.
void watchAppearance(QWidget* widget, std::function<void()> apply);

}  // namespace tulvo::components
