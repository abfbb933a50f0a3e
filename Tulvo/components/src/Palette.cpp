/*
 * Resolves semantic colours to Qt colours and palettes, and tells widgets when the answer changes.
 * Appearance comes from the nearest ancestor carrying an override property, otherwise from the
 * shared AppearanceSource; prominence is looked up the same way but falls back to standard.
 * Setters store the new state first and then send events or a signal, and AppearanceWatch turns
 * these into a callback that can look the colours up again.
 */
#include "Tulvo/components/Palette.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <cmath>

#include "Tulvo/components/Symbols.hpp"

namespace tulvo::components {

namespace {

constexpr const char* appearanceProperty = "tulvo.appearance";
constexpr const char* prominenceProperty = "tulvo.backgroundProminence";
constexpr const char* labelSymbolProperty = "tulvo.labelSymbol";

// Packs the flags into one int so a dynamic property can hold them: dark with reduced motion gives
// 1 + 8 = 9. decode() must use the same bits.
int encode(const core::Appearance& a) {
    return (a.isDark() ? 1 : 0) | (a.hasIncreasedContrast() ? 2 : 0) | (a.reduceTransparency ? 4 : 0) |
           (a.reduceMotion ? 8 : 0);
}

core::Appearance decode(int bits) {
    core::Appearance a;
    a.colorScheme = (bits & 1) ? core::ColorScheme::dark : core::ColorScheme::light;
    a.contrast = (bits & 2) ? core::ColorSchemeContrast::increased : core::ColorSchemeContrast::standard;
    a.reduceTransparency = (bits & 4) != 0;
    a.reduceMotion = (bits & 8) != 0;
    return a;
}

// Sent to every widget of a subtree whose appearance or prominence was set.
QEvent::Type appearanceEventType() {
    // Registered once on first use; each registerEventType() call would hand out a different
    // number, and filters comparing against it would miss the event.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void notifySubtree(QWidget* root) {
    QEvent event(appearanceEventType());
    QCoreApplication::sendEvent(root, &event);
    const auto children = root->findChildren<QWidget*>();
    for (QWidget* child : children) {
        QEvent childEvent(appearanceEventType());
        QCoreApplication::sendEvent(child, &childEvent);
    }
}

// Calls back on a change of palette, parent, local override or shared source. It is a child of the
// widget it watches, so it ends with it. A callback that sets that widget's own palette comes back
// through PaletteChange and must settle on a stable palette.
class AppearanceWatch : public QObject {
  public:
    AppearanceWatch(QWidget* widget, std::function<void()> apply)
        : QObject(widget), apply_(std::move(apply)) {
        widget->installEventFilter(this);
        connect(&AppearanceSource::instance(), &AppearanceSource::changed, this, [this] { apply_(); });
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent()) {
            const auto type = event->type();
            if (type == QEvent::PaletteChange || type == QEvent::ParentChange ||
                type == appearanceEventType())
                apply_();
        }
        return false;
    }

  private:
    std::function<void()> apply_;
};

}  // namespace

QColor toQColor(const core::Rgb& rgb) {
    return QColor::fromRgbF(static_cast<float>(rgb.red), static_cast<float>(rgb.green),
                            static_cast<float>(rgb.blue), static_cast<float>(rgb.alpha));
}

QPalette paletteFor(const core::Appearance& appearance) {
    const auto color = [&](core::SystemColor c) { return toQColor(resolve(c, appearance)); };
    // Translucent system colours over the window background, as the styles need solid ones.
    const QColor window = color(core::SystemColor::windowBackground);
    // Blends by the top colour's alpha and returns an opaque result: a channel of 0 at alpha 0.25
    // over 0.8 gives 0.6.
    const auto over = [&](const QColor& top, const QColor& bottom) {
        const float a = top.alphaF();
        return QColor::fromRgbF(top.redF() * a + bottom.redF() * (1 - a),
                                top.greenF() * a + bottom.greenF() * (1 - a),
                                top.blueF() * a + bottom.blueF() * (1 - a));
    };
    const QColor label = color(core::SystemColor::label);
    const QColor button = color(core::SystemColor::controlBackground);
    const QColor base = color(core::SystemColor::textBackground);
    const QColor separator = over(color(core::SystemColor::separator), window);
    const QColor accent = color(core::SystemColor::accent);
    const bool dark = appearance.isDark();

    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, label);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, over(color(core::SystemColor::quaternaryFill), base));
    p.setColor(QPalette::ToolTipBase, button);
    p.setColor(QPalette::ToolTipText, label);
    p.setColor(QPalette::PlaceholderText, color(core::SystemColor::placeholder));
    p.setColor(QPalette::Text, label);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, label);
    p.setColor(QPalette::BrightText, dark ? QColor(Qt::black) : QColor(Qt::white));
    p.setColor(QPalette::Light, dark ? button.lighter(130) : QColor(Qt::white));
    p.setColor(QPalette::Midlight, over(QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.25f), button));
    p.setColor(QPalette::Mid, separator);
    p.setColor(QPalette::Dark, appearance.hasIncreasedContrast() ? label : separator.darker(120));
    p.setColor(QPalette::Shadow, dark ? QColor(Qt::black) : QColor(0, 0, 0, 90));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, color(core::SystemColor::onAccent));
    p.setColor(QPalette::Link, color(core::SystemColor::link));
    p.setColor(QPalette::LinkVisited, color(core::SystemColor::link));

    // Disabled controls: their text fades toward the background.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        // The calls above without a group set the colour for every group, so the Disabled entries
        // have to come after them. Text blends over the base colour, the other two roles over the
        // window colour.
        QColor faded = label;
        faded.setAlphaF(appearance.hasIncreasedContrast() ? 0.55f : 0.35f);
        p.setColor(QPalette::Disabled, role, over(faded, role == QPalette::Text ? base : window));
    }
    p.setColor(QPalette::Disabled, QPalette::Highlight, separator);
    return p;
}

AppearanceSource& AppearanceSource::instance() {
    // Never deleted, so the source stays valid while other static objects are destroyed at exit.
    static AppearanceSource* source = new AppearanceSource();
    return *source;
}

AppearanceSource::AppearanceSource() : current_(guessFrom(QGuiApplication::palette())) {}

void AppearanceSource::setCurrent(const core::Appearance& appearance) {
    const bool same = appearance == current_;
    // Stored before the palette is set and the signal sent, since both can run callbacks that read
    // current(). The palette is set even for an equal value; the signal is not sent.
    current_ = appearance;
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QApplication::setPalette(paletteFor(appearance));
    if (!same) Q_EMIT changed(current_);
}

core::Appearance AppearanceSource::guessFrom(const QPalette& palette) {
    // Only light or dark is read from the palette; the other fields keep their defaults. A window
    // lightness of exactly 0.5 counts as light.
    core::Appearance a;
    a.colorScheme = palette.color(QPalette::Window).lightnessF() < 0.5 ? core::ColorScheme::dark
                                                                       : core::ColorScheme::light;
    return a;
}

core::Appearance appearanceOf(const QWidget* widget) {
    // The closest override wins, so a subtree can differ from the window around it. The walk
    // happens on every call, so a moved widget picks up its new ancestors.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(appearanceProperty);
        if (value.isValid()) return decode(value.toInt());
    }
    return AppearanceSource::instance().current();
}

void setAppearance(QWidget* root, const core::Appearance& appearance) {
    // The property goes first because setPalette() can trigger watchers at once, and they read it
    // through appearanceOf(). notifySubtree() then reaches widgets for which the palette brought
    // no change event.
    root->setProperty(appearanceProperty, encode(appearance));
    root->setPalette(paletteFor(appearance));
    notifySubtree(root);
}

core::BackgroundProminence backgroundProminenceOf(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(prominenceProperty);
        if (value.isValid())
            return value.toInt() ? core::BackgroundProminence::increased
                                 : core::BackgroundProminence::standard;
    }
    return core::BackgroundProminence::standard;
}

void setBackgroundProminence(QWidget* root, core::BackgroundProminence prominence) {
    // Standard is stored as 0, not removed, so it shields this subtree from an increased ancestor.
    root->setProperty(prominenceProperty, prominence == core::BackgroundProminence::increased ? 1 : 0);
    notifySubtree(root);
}

QColor inkColor(core::Ink ink, const QWidget* widget) {
    return toQColor(resolve(ink, appearanceOf(widget), backgroundProminenceOf(widget)));
}

QColor systemColor(core::SystemColor color, const QWidget* widget) {
    return toQColor(resolve(color, appearanceOf(widget)));
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

void watchAppearance(QWidget* widget, std::function<void()> apply) {
    // Runs before the move below empties apply. Each call adds another watch that lasts as long as
    // the widget.
    apply();
    new AppearanceWatch(widget, std::move(apply));
}

QIcon labelSymbolIcon(std::string_view symbol, const QWidget* widget) {
    const QPalette palette = widget->palette();
    return tintedSymbolIcon(symbol, palette.color(QPalette::Active, QPalette::ButtonText),
                            palette.color(QPalette::Disabled, QPalette::ButtonText));
}

void setLabelSymbol(QAbstractButton* button, std::string_view symbol) {
    // Read before the property is written, as a valid value means a watch already exists.
    const bool watched = button->property(labelSymbolProperty).isValid();
    button->setProperty(labelSymbolProperty,
                        QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())));
    const auto apply = [button] {
        // The symbol is read from the property, not captured, so the existing watch also uses a
        // symbol set later.
        button->setIcon(
            labelSymbolIcon(button->property(labelSymbolProperty).toString().toStdString(), button));
    };
    if (watched) {
        apply();
    } else {
        watchAppearance(button, apply);
    }
}

}  // namespace tulvo::components
