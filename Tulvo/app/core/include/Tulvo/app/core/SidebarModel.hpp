#pragma once
// The dashboard sidebar's lines as a list model over the tunnel store: the tunnels in their groups,
// each group under a header. What each line shows comes from Tulvo/app/core/DashboardContent.hpp;
// the sidebar's delegate (Tulvo/app/SidebarList.hpp) paints it.

#include <QAbstractListModel>
#include <optional>
#include <vector>

#include "Tulvo/app/core/DashboardContent.hpp"

namespace tulvo::appcore {
class TunnelStore;
}  // namespace tulvo::appcore

namespace tulvo::app::core {

// The sidebar's lines as a list model. The store's list and policy are read afresh whenever
// either changes.
class SidebarModel : public QAbstractListModel {
    Q_OBJECT

  public:
    enum Role {
        lineKindRole = Qt::UserRole + 1,  // SidebarLine::Kind as an int
        tunnelIDRole,                     // the row's tunnel id as text; none for headers
    };

    explicit SidebarModel(appcore::TunnelStore& store, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const SidebarLine& line(int row) const { return lines_.at(static_cast<std::size_t>(row)); }
    // The row content of a tunnel line; none for a header.
    std::optional<SidebarRowContent> rowContent(int row) const;
    // The row of a tunnel, if it is listed.
    std::optional<int> rowOf(const UUID& id) const;
    appcore::TunnelStore& store() const noexcept { return store_; }

  Q_SIGNALS:
    // The lines were read again.
    void linesChanged();

  private:
    void reload();

    appcore::TunnelStore& store_;
    std::vector<SidebarLine> lines_;
    // The policy the lines were last shown under: the rows' content depends on it.
    ManagedPolicy shownPolicy_;
};

}  // namespace tulvo::app::core
