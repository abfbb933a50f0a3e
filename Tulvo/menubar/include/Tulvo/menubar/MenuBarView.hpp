#pragma once
// The content of the tray panel: a header with the product name and how many tunnels are
// connected, the notice of a network extension that needs someone, the tunnels grouped as in the
// dashboard (or the empty state), and the footer's commands. The panel takes dropped
// configuration files, opens the file chooser, shows import notices, counts as a visible
// surface for live polling, and moves the keyboard focus between the tunnels' switches with the
// arrow keys. Its decisions come from Tulvo/menubar/core/MenuBarContent.hpp; every action goes to the app
// model, the store or the importer.
//
// Actions that open a window, edit a tunnel or start an update close the panel's window first;
// importing, pasting, connecting and reconnecting leave it open.
//
// The parts carry object names, by which the tests find them: "title", "summary",
// "extensionSection" with "extensionNotice", "emptyState", "tunnels" (the list, whose rows are
// MenuBarTunnelRows under group headers), "footer", "dropOutline" and "importNotice".

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "Tulvo/appcore/ImportCoordinator.hpp"
#include "Tulvo/menubar/core/MenuBarContent.hpp"

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tulvo::appcore {
class AppModel;
}  // namespace tulvo::appcore

namespace tulvo::components {
class DropOutline;
class EmptyTunnelsView;
class ExtensionNotice;
class ImportNoticeAlert;
}  // namespace tulvo::components

namespace tulvo::menubar {

class MenuBarFooter;
class MenuBarTunnelRow;

class MenuBarView : public QWidget {
    Q_OBJECT

  public:
    struct Options {
        // Presents the file chooser for `panel` and reports how it ended; default: the toolkit's
        // file dialog.
        std::function<void(QWidget* panel, std::function<void(appcore::ImporterResult)> done)> chooseFiles;
        // Ends the app (running tunnels stay up); default: QCoreApplication::quit.
        std::function<void()> quit;
    };

    explicit MenuBarView(appcore::AppModel& model, QWidget* parent = nullptr);
    MenuBarView(appcore::AppModel& model, Options options, QWidget* parent = nullptr);
    ~MenuBarView() override;

    appcore::AppModel& model() const noexcept { return model_; }

    // Gives the keyboard focus to the first tunnel's switch that takes it, or moves it on.
    void focusFirstRow();
    void moveFocus(core::FocusMove move);

    // Closes the window that holds the panel.
    void closePanel();
    void perform(core::FooterAction action);

    QSize sizeHint() const override;

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QHBoxLayout* buildHeader();
    QWidget* buildExtensionSection();
    QScrollArea* buildList();
    QVBoxLayout* buildFooter();
    void buildOverlays();
    void followModel();
    void refresh();
    void rebuildList();
    // A row for the tunnel, wired to the panel.
    MenuBarTunnelRow* makeRow(const backend::Tunnel& tunnel);
    void refreshFooter();
    void setFooterInputs();
    void refreshNotices();
    void fitList();
    MenuBarTunnelRow* row(const UUID& id) const;
    void setFocusedRow(std::optional<UUID> id);
    void setDropTargeted(bool targeted);
    void openImporter();
    void showInDashboard(const backend::Tunnel& tunnel);
    void edit(const backend::Tunnel& tunnel);

    appcore::AppModel& model_;
    Options options_;
    bool importing_ = false;
    bool dropTargeted_ = false;
    // The tunnel whose switch has the keyboard focus.
    std::optional<UUID> focusedRow_;

    QLabel* title_ = nullptr;
    QLabel* summary_ = nullptr;
    QWidget* extensionSection_ = nullptr;
    components::ExtensionNotice* extensionNotice_ = nullptr;
    components::EmptyTunnelsView* empty_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* listContent_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    MenuBarFooter* footer_ = nullptr;
    components::DropOutline* dropHighlight_ = nullptr;
    components::ImportNoticeAlert* alert_ = nullptr;
    // What the list was built from: the group titles and tunnel ids in order.
    std::vector<std::pair<std::optional<std::string>, std::vector<UUID>>> shape_;
    std::vector<MenuBarTunnelRow*> rows_;
    std::vector<QLabel*> headers_;
};

}  // namespace tulvo::menubar
