#pragma once
// The dashboard's detail pane for one tunnel: a toolbar with the tunnel's name and its actions
// (Reconnect, Edit, and the More menu with Duplicate, Export, Diagnostics and Delete, or a
// Diagnostics button alone where the user may not change the tunnel), a header with the status
// dot, the name, the status line and the connect switch, the extension's notice, the tunnel's
// configuration problem, its four live figures and its throughput graph. What shows and what is
// enabled comes from Tulvo/app/core/DetailContent.hpp; the pane draws it and forwards what the user does to
// the app model and the store.
//
// Deleting is the dashboard's: the pane asks for it (deleteRequested). Failures of its actions
// are the dashboard's to show (Options::actionError); connecting and reconnecting report theirs as
// the tunnel's last error instead.
//
// The parts carry object names, by which the tests find them: the toolbar's "reconnect", "edit",
// "diagnostics" and "more", the header's "name", "statusLine" and "connectionSwitch", the
// problem's "problem", "problemText" and "problemEdit", and "liveStats" and "graph".

#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Tulvo/app/core/DetailContent.hpp"
#include "Tulvo/backend/Tunnel.hpp"
#include "Tulvo/components/Switch.hpp"
#include "TulvoKit/IPCIDR.hpp"

class QAbstractButton;
class QHBoxLayout;
class QToolBar;
class QVBoxLayout;

namespace tulvo::appcore {
class AppModel;
}  // namespace tulvo::appcore

namespace tulvo::components {
class ActionMenu;
class ExtensionNotice;
class StatusDot;
}  // namespace tulvo::components

namespace tulvo::graph {
class ThroughputGraph;
}  // namespace tulvo::graph

namespace tulvo::app {

// The four live figures of a connected tunnel; empty without a runtime status.
class LiveStats : public QWidget {
    Q_OBJECT

  public:
    LiveStats(std::shared_ptr<backend::TunnelLive> live, std::function<Date()> now,
              QWidget* parent = nullptr);

    void refresh();

  private:
    std::shared_ptr<backend::TunnelLive> live_;
    std::function<Date()> now_;
    std::vector<core::LiveStatCell> cells_;
    std::vector<QWidget*> cellWidgets_;
    std::vector<QLabel*> labels_;
    std::vector<QLabel*> values_;
};

// The status line under the name: the tunnel's status with live data, in the error colour while
// the tunnel has failed, selectable.
class StatusLine : public QLabel {
    Q_OBJECT

  public:
    explicit StatusLine(QWidget* parent = nullptr);

    void show(const backend::Tunnel& tunnel, const backend::TunnelLive& live);

  private:
    void restyle();
    core::StatusLineContent content_;
};

// The switch that connects and disconnects the tunnel. It always shows the tunnel's state: a
// click runs the toggle action and leaves the switch as it was until the state changes.
class ConnectionSwitch : public components::Switch {
    Q_OBJECT

  public:
    explicit ConnectionSwitch(QWidget* parent = nullptr);

    void update(const backend::Tunnel& tunnel, std::function<void()> toggle);
    // What a click does; nothing before the first update.
    void press();

  private:
    std::function<void()> toggle_;
};

class TunnelDetailView : public QWidget {
    Q_OBJECT

  public:
    struct Options {
        // Asks where to export the tunnel, starting from its file name, and hands the answer to
        // `chosen` later (none when the user cancels), without an event loop of its own: the pane
        // may be gone by then. Default: the desktop's save dialog, modal to the pane's window.
        std::function<void(QWidget* parent, const QString& defaultName,
                           std::function<void(std::optional<QString>)> chosen)>
            chooseExportFile;
        // This computer's networks for the configuration's checks; default: localNetworks().
        std::function<std::vector<IPCIDR>()> localNetworks;
        // The wall clock of the live figures and the graph; default: the system's.
        std::function<Date()> now;
        // Where a failed action's sentence goes: the dashboard's error alert. It may be called after
        // the pane has gone.
        std::function<void(const QString&)> actionError;
    };

    TunnelDetailView(appcore::AppModel& model, const backend::Tunnel& tunnel, Options options,
                     QWidget* parent = nullptr);
    ~TunnelDetailView() override;

    // A fresh copy of the tunnel (the same id); the configuration is checked again when its
    // text changed.
    void setTunnel(const backend::Tunnel& tunnel);
    const backend::Tunnel& tunnel() const noexcept { return tunnel_; }

    // The actions, as the buttons and menu items run them.
    void toggle();
    void reconnect();
    void edit();
    void duplicate();
    void exportFile();
    void showDiagnostics();

  Q_SIGNALS:
    // The user asked to delete this tunnel; the dashboard confirms first.
    void deleteRequested();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void build();
    QToolBar* buildToolbar();
    components::ActionMenu* buildMoreMenu();
    QWidget* buildStatusSection();
    QHBoxLayout* buildHeader(QWidget* section);
    QWidget* buildProblemNotice(QWidget* section);
    void render();
    void validate();
    void fitGraph();

    appcore::AppModel& model_;
    backend::Tunnel tunnel_;
    Options options_;
    std::shared_ptr<backend::TunnelLive> live_;
    core::DetailContent content_;
    std::optional<ConfigIssue> issue_;

    QToolBar* toolbar_ = nullptr;
    QLabel* toolbarTitle_ = nullptr;
    QToolButton* reconnect_ = nullptr;
    QToolButton* edit_ = nullptr;
    QToolButton* diagnostics_ = nullptr;
    components::ActionMenu* more_ = nullptr;
    QWidget* form_ = nullptr;
    components::StatusDot* dot_ = nullptr;
    QLabel* name_ = nullptr;
    StatusLine* status_ = nullptr;
    ConnectionSwitch* switch_ = nullptr;
    components::ExtensionNotice* extension_ = nullptr;
    QWidget* problem_ = nullptr;
    QLabel* problemSymbol_ = nullptr;
    QLabel* problemText_ = nullptr;
    QAbstractButton* problemEdit_ = nullptr;
    LiveStats* stats_ = nullptr;
    QWidget* graphSection_ = nullptr;
    QVBoxLayout* graphLayout_ = nullptr;
    graph::ThroughputGraph* graph_ = nullptr;
    QPointer<QWidget> diagnosticsWindow_;
};

}  // namespace tulvo::app
