/*
 * Presents the store's grouped tunnels to Qt views as a flat list of header and tunnel lines. The
 * lines are kept in lines_ and rebuilt when the store reports a change of tunnels or policy, while
 * policy-dependent row content is worked out from the store when it is read. A reload reports
 * single rows if the lines kept their places, which leaves the views' selection intact, and resets
 * the model otherwise.
 */
#include "Tulvo/app/core/SidebarModel.hpp"

#include <algorithm>
#include <utility>

#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/backend/Utf8.hpp"

namespace tulvo::app::core {

SidebarModel::SidebarModel(appcore::TunnelStore& store, QObject* parent)
    : QAbstractListModel(parent), store_(store), shownPolicy_(store.policy()) {
    lines_ = sidebarLines(store_.groupedTunnels());
    connect(&store_, &appcore::TunnelStore::tunnelsChanged, this, &SidebarModel::reload);
    connect(&store_, &appcore::TunnelStore::policyChanged, this, &SidebarModel::reload);
}

void SidebarModel::reload() {
    std::vector<SidebarLine> lines = sidebarLines(store_.groupedTunnels());
    // The same lines in the same places: only their content changed.
    const bool sameShape =
        lines.size() == lines_.size() &&
        std::equal(lines.begin(), lines.end(), lines_.begin(),
                   [](const SidebarLine& a, const SidebarLine& b) {
                       // Lines without a tunnel compare as the default UUID, so headers match on
                       // kind and group; a different title doesn't force a reset.
                       return a.kind == b.kind && a.group == b.group &&
                              (a.tunnel ? a.tunnel->id : UUID()) == (b.tunnel ? b.tunnel->id : UUID());
                   });
    if (sameShape) {
        // Only the rows that changed are measured and painted again, unless the policy changed
        // what every row shows.
        const bool everyRow = !(store_.policy() == shownPolicy_);
        // The new lines are in place before dataChanged is emitted, because listeners read them
        // back through data.
        const std::vector<SidebarLine> before = std::exchange(lines_, std::move(lines));
        int first = -1;
        // Goes one step past the last row to close an open run. With three rows of which 1 and 2
        // changed, row 3 counts as unchanged and emits the range 1 to 2.
        for (int row = 0; row <= static_cast<int>(lines_.size()); ++row) {
            const bool changed = row < static_cast<int>(lines_.size()) &&
                                 (everyRow || !(lines_[static_cast<std::size_t>(row)] ==
                                                before[static_cast<std::size_t>(row)]));
            if (changed && first < 0) first = row;
            if (!changed && first >= 0) {
                Q_EMIT dataChanged(index(first), index(row - 1));
                first = -1;
            }
        }
    } else {
        // A reset invalidates persistent indexes and clears a view's selection, so a tunnel's row
        // has to be found again afterwards, for example with rowOf.
        beginResetModel();
        lines_ = std::move(lines);
        endResetModel();
    }
    // Kept for the next reload, to tell whether the policy has changed since the rows were last
    // reported.
    shownPolicy_ = store_.policy();
    Q_EMIT linesChanged();
}

int SidebarModel::rowCount(const QModelIndex& parent) const {
    // A flat list has no children, so a valid parent gets zero rows.
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

std::optional<SidebarRowContent> SidebarModel::rowContent(int row) const {
    if (row < 0 || row >= rowCount()) return std::nullopt;
    const SidebarLine& l = line(row);
    if (l.kind != SidebarLine::Kind::tunnel || !l.tunnel) return std::nullopt;
    return sidebarRow(*l.tunnel, store_.policy());
}

std::optional<int> SidebarModel::rowOf(const UUID& id) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].tunnel && lines_[i].tunnel->id == id) return static_cast<int>(i);
    }
    return std::nullopt;
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const SidebarLine& l = line(index.row());
    switch (role) {
        case lineKindRole:
            return static_cast<int>(l.kind);
        case tunnelIDRole:
            return l.tunnel ? QVariant(backend::qs(l.tunnel->id.uuidString())) : QVariant();
        case Qt::DisplayRole:
            return l.tunnel ? backend::qs(l.tunnel->name) : backend::qs(l.title);
        case Qt::AccessibleTextRole:
            return l.tunnel ? backend::qs(sidebarRow(*l.tunnel, store_.policy()).accessibilityLabel)
                            : backend::qs(l.title);
        default:
            return {};
    }
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Headers take neither the selection nor the keyboard's moves.
    if (line(index.row()).kind == SidebarLine::Kind::header) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

}  // namespace tulvo::app::core
