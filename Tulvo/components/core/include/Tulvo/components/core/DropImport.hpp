#pragma once
// What becomes of URLs dropped on a window that imports configuration files (the dashboard and
// the tray panel). Only files can be imported: a drop is taken when it holds at least one file,
// and whatever else it holds (web links and other addresses) is named in a notice as not
// imported, so that no drop goes without a word. A managed computer refuses every drop, and
// says nothing.
//
// QtCore only; the windows hand `files` to the importer and show the notice.

#include <QRectF>
#include <QString>
#include <QUrl>
#include <optional>
#include <vector>

#include "Tulvo/components/core/NoticeContent.hpp"

namespace tulvo::components::core {

struct DropPlan {
    bool accepted = false;          // the drop is taken (the drag's source is told so)
    std::vector<QUrl> files;        // the local files, in order, for the importer
    std::vector<QUrl> notImported;  // everything else, in order
    friend bool operator==(const DropPlan&, const DropPlan&) = default;
};
DropPlan planDrop(const std::vector<QUrl>& urls, bool isManaged);

// How the notice names an item that was not imported: its address without a user name, a
// password, a query or a fragment.
QString dropItemName(const QUrl& url);

// The notice after a drop, once the importer has imported its files: the importer's own notice
// (none when it had nothing to say) with a line for each item that was not imported, or, without
// one, a notice of those items alone. The importer's notice as it is when every item was a file.
std::optional<ImportNoticeText> dropNotice(const std::optional<ImportNoticeText>& importNotice,
                                           const std::vector<QUrl>& notImported);

// The accent outline a window shows while an accepted drag is over it (Tulvo/components/DropOutline.hpp): a
// rounded rectangle `inset` inside the window's edges, its line `lineWidth` wide lying wholly
// inside that rectangle, its corners of `radius`.
struct DropOutlineShape {
    double inset = 0;
    double lineWidth = 0;
    double radius = 0;
};
// The rectangle the middle of the outline's line follows, in a window of `bounds`.
QRectF dropOutlineLine(const QRectF& bounds, const DropOutlineShape& shape);

}  // namespace tulvo::components::core
