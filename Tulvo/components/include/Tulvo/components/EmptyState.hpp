#pragma once
// What the app shows when there is nothing yet or something needs attention: the menu items
// that add a tunnel, the empty state of the dashboard and the menu bar panel, the notice of a
// network extension that needs someone, and the alert that reports an import.
//
// The widgets show content decided in Tulvo/components/core/NoticeContent.hpp and report what the user asks
// for by signals; they change nothing themselves.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "Tulvo/components/core/NoticeContent.hpp"

class QAbstractButton;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;

namespace tulvo::components {

class PlainButton;

// The three ways to add a tunnel, as menu items: "Import from File…", "Paste from Clipboard", a
// separator and "New Empty Tunnel".
struct AddTunnelActions {
    std::function<void()> importFile;
    std::function<void()> pasteFromClipboard;
    std::function<void()> newTunnel;
};
void addTunnelMenuItems(QMenu& menu, const AddTunnelActions& actions);

// A one-line notice with its fix-it button; hidden while there is nothing to say. Its text is
// named "text" and its button "action" (hidden when the notice offers no action).
class ExtensionNotice : public QWidget {
    Q_OBJECT

  public:
    explicit ExtensionNotice(QWidget* parent = nullptr);

    void setContent(const std::optional<core::ExtensionNoticeContent>& content);
    const std::optional<core::ExtensionNoticeContent>& content() const noexcept { return content_; }

    // Shows what an activator has to say, as it changes; its button asks the activator to show
    // where to allow the extension, or to try again. None: nothing to show.
    void follow(backend::SystemExtensionActivator* activator);

  Q_SIGNALS:
    void actionRequested(tulvo::components::core::ExtensionNoticeContent::Action action);

  private:
    void restyle();

    std::optional<core::ExtensionNoticeContent> content_;
    QLabel* mark_ = nullptr;
    QLabel* text_ = nullptr;
    QPushButton* action_ = nullptr;
    QPointer<backend::SystemExtensionActivator> activator_;
    QMetaObject::Connection activatorConnection_;
};

// The outcome of an import: the error symbol, the title and the message, read as one; in a
// scroll view when it is long. The texts are named "title" and "message", the scroll view
// "scroll" (its scroll bar shows while it scrolls).
class NoticeBlock : public QWidget {
    Q_OBJECT

  public:
    explicit NoticeBlock(QWidget* parent = nullptr);

    void setContent(const core::NoticeBlockContent& content);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fit();
    void restyle();

    QScrollArea* scroll_ = nullptr;
    QWidget* label_ = nullptr;
    QLabel* mark_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
};

// What shows in place of tunnels: on a managed computer a sentence; otherwise a large import
// button (Return presses it), the hint to drop a file, "New Empty Tunnel", the extension notice
// and, while there is one, the outcome of the last import.
class EmptyTunnelsView : public QWidget {
    Q_OBJECT

  public:
    explicit EmptyTunnelsView(QWidget* parent = nullptr);

    void setContent(const core::EmptyStateContent& content);
    const core::EmptyStateContent& content() const noexcept { return content_; }

    ExtensionNotice* extensionNotice() const noexcept { return extension_; }

  Q_SIGNALS:
    void importFileRequested();
    void newTunnelRequested();

  private:
    void restyle();

    core::EmptyStateContent content_;
    QLabel* managed_ = nullptr;
    QWidget* unmanaged_ = nullptr;
    QLabel* symbol_ = nullptr;
    QPushButton* import_ = nullptr;
    QLabel* dropHint_ = nullptr;
    PlainButton* newTunnel_ = nullptr;
    ExtensionNotice* extension_ = nullptr;
    NoticeBlock* notice_ = nullptr;
};

// The alert that reports an import: presented while there is a notice and it is not suppressed;
// its only button is "OK". Dismissing it calls `dismissed` (which clears the notice); a notice that
// goes or becomes suppressed closes it without that. The alert is a window of `window` named
// "importAlert".
class ImportNoticeAlert : public QObject {
    Q_OBJECT

  public:
    ImportNoticeAlert(QWidget* window, std::function<void()> dismissed);
    ~ImportNoticeAlert() override;

    void update(const std::optional<core::ImportNoticeText>& notice, bool suppressed);

  private:
    QPointer<QWidget> window_;
    std::function<void()> dismissed_;
    QPointer<QMessageBox> box_;
};

}  // namespace tulvo::components
