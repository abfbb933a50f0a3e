#pragma once
// The dashboard: the app's one main window. A splitter holds the sidebar of tunnels (with an
// add-tunnel menu at its foot) and the detail column, which shows the selected tunnel, the load
// error with "Try Again", or the empty state. Around them the window hosts what the other views
// start: the tunnel editor (a window-modal dialog while the app model has an editor request), the
// file dialog of an import, the drop target for configuration files, the delete confirmation, the
// alert of a failed action and the alert of an import's outcome. Its menu bar carries the app's
// commands.
//
// What it decides comes from Tulvo/app/core/DashboardContent.hpp and Tulvo/app/core/CommandsContent.hpp; all
// work goes to the app model, its store and its importer.
//
// The parts carry object names, by which the tests find them: "sidebar", "addTunnelBar" with
// "addTunnel", "detailColumn" with its panes "tunnelDetail", "emptyState" and "loadError" (with
// "tryAgain"), "dropOutline", "importNotice", the windows "editor", "deleteConfirmation" and
// "errorAlert", and the menus "appMenu" (with "settings") and "fileMenu".

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Tulvo/app/TunnelDetailView.hpp"
#include "Tulvo/app/TunnelEditorView.hpp"
#include "Tulvo/app/core/DashboardContent.hpp"
#include "Tulvo/appcore/ImportCoordinator.hpp"

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QSplitter;
class QStackedWidget;

namespace tulvo::appcore {
class AppModel;
}  // namespace tulvo::appcore

namespace tulvo::components {
class ActionMenu;
class DropOutline;
class EmptyTunnelsView;
class ImportNoticeAlert;
class SurfaceTracking;
}  // namespace tulvo::components

namespace tulvo::app {

class SidebarList;

class DashboardView : public QMainWindow {
    Q_OBJECT

  public:
    struct Options {
        // The file dialog of an import: the chosen files, or why there are none (the user cancelled:
        // ImporterError's userCancelledCode). Default: the desktop's open dialog.
        std::function<appcore::ImporterResult(QWidget* parent)> chooseImportFiles;
        // Passed on to the detail pane.
        TunnelDetailView::Options detail;
    };

    explicit DashboardView(appcore::AppModel& model, QWidget* parent = nullptr);
    DashboardView(appcore::AppModel& model, Options options, QWidget* parent = nullptr);
    ~DashboardView() override;

    // ---- what the user does ----
    // The file dialog, as "Import from File…" and the empty state's import button open it.
    void openImporter();
    // Asks to delete a tunnel (the Delete key, the detail pane's "Delete…").
    void requestDelete(const backend::Tunnel& tunnel);
    // Shows a failed action's sentence in the error alert.
    void showActionError(const QString& message);
    // A drop of these URLs; whether the drop is taken.
    bool dropURLs(const std::vector<QUrl>& urls);

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void build();
    QWidget* buildSidebarColumn();
    void connectSidebar();
    QWidget* buildDetailColumn();
    QWidget* buildLoadError();
    void buildOverlays();
    void buildMenus();
    void renderMenus();
    void tunnelsChanged();
    void repairSelection();
    void showSelection();
    void renderDetail();
    void renderEmptyState();
    void renderNotice();
    void renderBars();
    void presentEditor();
    void confirmDelete();
    void setDropTargeted(bool targeted);
    void followActivationPolicy();

    appcore::AppModel& model_;
    Options options_;
    std::vector<UUID> ids_;
    std::optional<backend::Tunnel> deletionTunnel_;

    QWidget* content_ = nullptr;
    QSplitter* splitter_ = nullptr;
    SidebarList* sidebar_ = nullptr;
    QWidget* addBar_ = nullptr;
    QStackedWidget* detailStack_ = nullptr;
    TunnelDetailView* detail_ = nullptr;
    components::EmptyTunnelsView* empty_ = nullptr;
    QWidget* loadError_ = nullptr;
    QLabel* loadErrorTitle_ = nullptr;
    QLabel* loadErrorSymbol_ = nullptr;
    QLabel* loadErrorText_ = nullptr;
    QPushButton* tryAgain_ = nullptr;
    components::DropOutline* dropOutline_ = nullptr;
    components::ImportNoticeAlert* noticeAlert_ = nullptr;
    QPointer<TunnelEditorView> editor_;
    std::optional<UUID> editorRequestID_;
    QPointer<QMessageBox> deletion_;
    QPointer<QMessageBox> errorAlert_;

    QMenu* fileMenu_ = nullptr;
    QAction* checkForUpdates_ = nullptr;
    QAction* newTunnel_ = nullptr;
    QAction* pasteTunnel_ = nullptr;
};

}  // namespace tulvo::app
