/*
 * Builds the diagnostics window and keeps it in step with its model. The widgets pass edits, DNS
 * tests, copying and saving to the model; its changed signal then runs render(), which writes the
 * window's state again from the model. The constructor builds the widgets first, connects the
 * signal next and renders last, since render() uses pointers that the build steps fill in. The
 * first show calls the model's appear(). Saving has an extra step here: a path is asked for before
 * the model writes.
 */
#include "Tulvo/appviews/DiagnosticsView.hpp"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Tulvo/appcore/AppModel.hpp"
#include "Tulvo/appcore/ConfDocument.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"

namespace tulvo::appviews {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QString tr(const char* source) {
    return QCoreApplication::translate("Tulvo", source);
}

// The alpha has to be in the name, as a plain name() would drop it. Black at alpha 128, for
// example, becomes #80000000, alpha first.
QString colorName(const QColor& color) {
    return color.name(QColor::HexArgb);
}

// Only a changed colour is set: a new palette calls the appearance watch again.
void setChangedTextColor(QWidget* widget, const QColor& color) {
    if (widget->palette().color(QPalette::WindowText) != color) components::setTextColor(widget, color);
}

// The report's look: a rounded field in the fill colour with a thin scroll bar.
QString reportStyleSheet(QWidget* report) {
    // %1 to %4 are the fill, text, border and scroll handle colours, in the order of the
    // arguments. The selectors match only an object named report, the name addReport() sets.
    return QStringLiteral(
               "QPlainTextEdit#report { background: %1; color: %2; border: 1px solid %3; "
               "border-radius: 8px; }"
               "QPlainTextEdit#report QScrollBar:vertical { background: transparent; width: 10px; "
               "margin: 6px 3px 6px 0; }"
               "QPlainTextEdit#report QScrollBar::handle:vertical { background: %4; "
               "border-radius: 3px; min-height: 24px; }"
               "QPlainTextEdit#report QScrollBar::add-line:vertical, "
               "QPlainTextEdit#report QScrollBar::sub-line:vertical { height: 0; }"
               "QPlainTextEdit#report QScrollBar::add-page:vertical, "
               "QPlainTextEdit#report QScrollBar::sub-page:vertical { background: none; }")
        .arg(colorName(components::systemColor(components::core::SystemColor::quaternaryFill, report)),
             colorName(components::systemColor(components::core::SystemColor::label, report)),
             colorName(components::systemColor(components::core::SystemColor::separator, report)),
             colorName(components::systemColor(components::core::SystemColor::placeholder, report)));
}

std::optional<QString> defaultSaveChooser(QWidget* parent, const QString& defaultName) {
    const appcore::ContentType plain = appcore::ContentType::plainText();
    const QString path = QFileDialog::getSaveFileName(
        parent, tr("Save Report"), QDir::home().filePath(defaultName + QStringLiteral(".txt")),
        q(plain.nameFilter()));
    // The dialog reports Cancel as an empty path; nullopt lets saveReport() stop there.
    if (path.isEmpty()) return std::nullopt;
    return path;
}

}  // namespace

DiagnosticsView::DiagnosticsView(UUID tunnelID, QWidget* parent)
    : DiagnosticsView(
          std::make_shared<appcore::DiagnosticsModel>(appcore::AppModel::shared()->sharedStore(), tunnelID),
          Options{}, parent) {}

DiagnosticsView::DiagnosticsView(std::shared_ptr<appcore::DiagnosticsModel> model, Options options,
                                 QWidget* parent)
    : QDialog(parent), model_(std::move(model)), options_(std::move(options)) {
    // Calling an empty std::function throws, so the default goes in before a click can reach
    // saveReport().
    if (!options_.chooseSaveFile) options_.chooseSaveFile = defaultSaveChooser;
    build();
    connect(model_.get(), &appcore::DiagnosticsModel::changed, this, &DiagnosticsView::render);
    render();
}

void DiagnosticsView::build() {
    setWindowTitle(tr("Diagnostics"));
    setMinimumSize(620, 520);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->setContentsMargins(20, 20, 20, 20);
    addHeader(column);
    addReport(column);
    addDNSTest(column);
    addFooter(column);
}

// Title and the address switch.
void DiagnosticsView::addHeader(QVBoxLayout* column) {
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(tr("Diagnostics"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(components::textStyleFont(components::TextStyle::headline));
    title->setAccessibleName(title->text());
    components::makeAccessibilityElement(title, QAccessible::Heading);
    header->addWidget(title, 0, Qt::AlignBaseline);
    header->addStretch(1);
    includeAddresses_ = new QCheckBox(tr("Include addresses and host names"), this);
    includeAddresses_->setObjectName(QStringLiteral("includeAddresses"));
    header->addWidget(includeAddresses_, 0, Qt::AlignBaseline);
    column->addLayout(header);
    // toggled fires for render()'s setChecked() as well as for clicks; the model is then handed
    // the value it already holds.
    connect(includeAddresses_, &QCheckBox::toggled, this,
            [this](bool on) { model_->setIncludeAddresses(on); });
}

// The report under its note that keys are removed.
void DiagnosticsView::addReport(QVBoxLayout* column) {
    note_ = new QLabel(tr("Keys are removed."), this);
    note_->setObjectName(QStringLiteral("note"));
    note_->setFont(components::textStyleFont(components::TextStyle::callout));
    components::watchAppearance(note_, [this] {
        setChangedTextColor(note_, components::inkColor(components::core::Ink::secondary, note_));
    });
    column->addWidget(note_);

    report_ = new QPlainTextEdit(this);
    report_->setObjectName(QStringLiteral("report"));
    report_->setReadOnly(true);
    // Has to follow setReadOnly(true), which resets these flags. The keyboard flag lets the report
    // be selected without a mouse.
    report_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    report_->setFont(components::monospacedTextStyleFont(components::TextStyle::callout));
    // With the bar always there the text width stays the same, so lines don't wrap anew when a
    // longer report arrives.
    report_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    report_->setAccessibleName(tr("Report"));
    report_->document()->setDocumentMargin(10);
    components::watchAppearance(report_, [this] {
        const QString sheet = reportStyleSheet(report_);
        // Setting a style sheet changes the palette, which calls this again.
        if (report_->styleSheet() != sheet) report_->setStyleSheet(sheet);
    });
    column->addWidget(report_, 1);
}

// The DNS test: the host name, "Resolve" and the answer.
void DiagnosticsView::addDNSTest(QVBoxLayout* column) {
    auto* dnsRow = new QHBoxLayout;
    dnsName_ = new QLineEdit(this);
    dnsName_->setObjectName(QStringLiteral("dnsName"));
    dnsName_->setAccessibleName(tr("DNS test"));
    dnsName_->setPlaceholderText(
        tr("Host name to resolve, for example %1").arg(QStringLiteral("intranet.example.com")));
    dnsName_->setClearButtonEnabled(false);
    dnsRow->addWidget(dnsName_, 1, Qt::AlignVCenter);
    resolve_ = new QPushButton(tr("Resolve"), this);
    resolve_->setObjectName(QStringLiteral("resolve"));
    // Buttons in a dialog are auto-default unless told otherwise, and with focus would take the
    // default role from Done. Copy and save switch it off for the same reason.
    resolve_->setAutoDefault(false);
    dnsRow->addWidget(resolve_, 0, Qt::AlignVCenter);
    column->addLayout(dnsRow);

    dnsResult_ = new QLabel(this);
    dnsResult_->setObjectName(QStringLiteral("dnsResult"));
    dnsResult_->setFont(components::monospacedTextStyleFont(components::TextStyle::callout));
    dnsResult_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    dnsResult_->setWordWrap(true);
    column->addWidget(dnsResult_);

    // textEdited reports the user's edits but not setText(), so render() can fill the field
    // without sending the name back here.
    connect(dnsName_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setDnsName(text.toStdString()); });
    // Return in the field runs the test rather than closing the window.
    dnsName_->installEventFilter(this);
    connect(resolve_, &QPushButton::clicked, this, [this] { model_->runDNSTest(); });
}

// The save's error over the buttons: Copy Report, Save Report… and Done.
void DiagnosticsView::addFooter(QVBoxLayout* column) {
    saveError_ = new QLabel(this);
    saveError_->setObjectName(QStringLiteral("saveError"));
    saveError_->setWordWrap(true);
    components::watchAppearance(saveError_, [this] {
        setChangedTextColor(saveError_, components::inkColor(components::core::Ink::error, saveError_));
    });
    column->addWidget(saveError_);

    auto* buttons = new QHBoxLayout;
    auto* copy = new QPushButton(tr("Copy Report"), this);
    components::setLabelSymbol(copy, "doc.on.doc");
    copy->setObjectName(QStringLiteral("copyReport"));
    copy->setAutoDefault(false);
    buttons->addWidget(copy, 0, Qt::AlignVCenter);
    save_ = new QPushButton(tr("Save Report…"), this);
    components::setLabelSymbol(save_, "square.and.arrow.down");
    save_->setObjectName(QStringLiteral("saveReport"));
    save_->setAutoDefault(false);
    buttons->addWidget(save_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    auto* done = new QPushButton(tr("Done"), this);
    done->setObjectName(QStringLiteral("done"));
    // Return that no other widget uses up clicks this button, which is why eventFilter() catches
    // the key in the DNS field.
    done->setDefault(true);
    buttons->addWidget(done, 0, Qt::AlignVCenter);
    column->addLayout(buttons);

    connect(copy, &QPushButton::clicked, this, [this] { model_->copyReport(); });
    connect(save_, &QPushButton::clicked, this, &DiagnosticsView::saveReport);
    // accept() hides the window with the result Accepted; Escape goes through QDialog's own
    // reject().
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
}

// Sees the DNS field's events before the field does. Return and the keypad's Enter start the
// lookup, and returning true ends the event, so it can't travel on to the dialog and click Done.
// The key can reach runDNSTest() while the Resolve button is disabled.
bool DiagnosticsView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == dnsName_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            model_->runDNSTest();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Show events come again whenever the window is reopened, for example after Done has hidden it.
// The flag lets only the first one reach appear().
void DiagnosticsView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    model_->appear();
}

void DiagnosticsView::render() {
    const bool details = model_->canIncludeDetails();
    includeAddresses_->setVisible(details);
    includeAddresses_->setChecked(model_->includeAddresses());
    note_->setVisible(details);
    const QString report = q(model_->report());
    // setPlainText() drops the selection and the scroll position, so an unchanged report is left
    // alone when, say, a DNS answer arrives.
    if (report_->toPlainText() != report) report_->setPlainText(report);
    // setText() moves the cursor to the end, which would disturb typing in the middle of a name.
    if (dnsName_->text() != q(model_->dnsName())) dnsName_->setText(q(model_->dnsName()));
    resolve_->setEnabled(model_->canResolve());
    // The flag picks the wording: false gives the text on screen, as in "13 ms", true the one for
    // screen readers, as in "13 milliseconds". Without a result both are emptied, so no old answer
    // is read out.
    if (const auto& result = model_->dnsResult()) {
        dnsResult_->setText(q(appcore::dnsResultText(*result, false)));
        dnsResult_->setAccessibleName(q(appcore::dnsResultText(*result, true)));
        dnsResult_->setVisible(true);
    } else {
        dnsResult_->clear();
        dnsResult_->setAccessibleName(QString());
        dnsResult_->setVisible(false);
    }
    // Marks the field itself as failed for assistive tools; nullopt takes the mark off again.
    const auto dnsError = model_->dnsError();
    components::accessibilityErrorContent(dnsName_, dnsError ? std::optional(q(*dnsError)) : std::nullopt);
    const auto& saveError = model_->saveError();
    saveError_->setText(saveError ? q(*saveError) : QString());
    saveError_->setAccessibleName(saveError_->text());
    saveError_->setVisible(saveError.has_value());
    components::accessibilityErrorContent(save_, saveError ? std::optional(q(*saveError)) : std::nullopt);
}

// The old error is cleared before the dialog opens, so it is gone while the user chooses and stays
// gone on Cancel. A new failure is kept by the model and shown by render().
void DiagnosticsView::saveReport() {
    model_->clearSaveError();
    const auto path = options_.chooseSaveFile(this, q(appcore::DiagnosticsModel::defaultReportFileName()));
    if (!path) return;
    model_->saveReport(path->toStdString());
}

}  // namespace tulvo::appviews
