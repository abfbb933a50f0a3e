#pragma once
// The dashboard's sidebar: the tunnels of the store in their groups, each group under a header,
// each tunnel one row with its status dot, its name and status line and, while it is connected,
// a small live graph. A row's context menu connects, disconnects or edits its tunnel; the Delete
// key asks to delete the selected one. What each line shows comes from Tulvo/app/core/DashboardContent.hpp;
// the delegate paints it.

#include <QListView>
#include <QStyledItemDelegate>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Tulvo/app/core/DashboardContent.hpp"
#include "Tulvo/app/core/SidebarModel.hpp"

namespace tulvo::graph {
class ThroughputSparkline;
}  // namespace tulvo::graph

namespace tulvo::app {

// Paints a header or a tunnel row; rows grow with their wrapped texts.
class SidebarRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    SidebarRowDelegate(core::SidebarModel& model, QObject* parent = nullptr);
    ~SidebarRowDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The live graph drawn in a tunnel's row, while the row shows one.
    graph::ThroughputSparkline* sparkline(const UUID& id) const;

  Q_SIGNALS:
    // A row's live graph has new samples.
    void sparklineChanged();

  private:
    struct Fonts;
    core::SidebarRowGeometry geometry(const QStyleOptionViewItem& option,
                                      const core::SidebarRowContent& row) const;
    graph::ThroughputSparkline* sparklineFor(const UUID& id) const;
    void forgetSparklines();

    core::SidebarModel& model_;
    mutable std::map<UUID, std::unique_ptr<graph::ThroughputSparkline>> sparklines_;
};

class SidebarList : public QListView {
    Q_OBJECT

  public:
    explicit SidebarList(appcore::TunnelStore& store, QWidget* parent = nullptr);

    // Selects the tunnel's row (none: clears the selection) without reporting it back.
    void showSelection(const std::optional<UUID>& id);

    // The context menu of a row, as it would open; none for a header or outside the rows.
    std::unique_ptr<QMenu> contextMenuFor(int row);

  Q_SIGNALS:
    // The user selected a row, or cleared the selection.
    void selectionPicked(std::optional<tulvo::UUID> id);
    void toggleRequested(tulvo::UUID id);
    void editRequested(tulvo::UUID id);
    // Delete while the list has the focus, with the selected tunnel.
    void deleteRequested();

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    std::optional<UUID> selectedTunnel() const;

    core::SidebarModel* model_;
    SidebarRowDelegate* delegate_;
    bool showing_ = false;
};

}  // namespace tulvo::app
