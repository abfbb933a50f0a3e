/*
 * Decides what a drop of URLs onto a window leads to and words the outcome. planDrop sorts the
 * URLs into files and the rest; the rest can then go to dropNotice, which adds one line for each
 * to the notice of the import, or makes a notice of its own.
 */
#include "Tulvo/components/core/DropImport.hpp"
#include "Tulvo/backend/CountedText.hpp"

#include "Tulvo/backend/Utf8.hpp"

namespace tulvo::components::core {

DropPlan planDrop(const std::vector<QUrl>& urls, bool isManaged) {
    DropPlan plan;
    if (isManaged) return plan;
    for (const QUrl& url : urls) {
        if (url.isLocalFile()) {
            plan.files.push_back(url);
        } else {
            plan.notImported.push_back(url);
        }
    }
    // One local file is enough: a drop of a file and a web link is accepted, with the link listed
    // in notImported.
    plan.accepted = !plan.files.empty();
    return plan;
}

QString dropItemName(const QUrl& url) {
    // User name, password, query and fragment are left out, so they do not show up in the notice.
    return url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

QRectF dropOutlineLine(const QRectF& bounds, const DropOutlineShape& shape) {
    // A stroke is centred on its path, so half its width is added to keep its outer edge at the
    // inset: inset 4 and width 2 give 5.
    const double edge = shape.inset + shape.lineWidth / 2;
    return bounds.adjusted(edge, edge, -edge, -edge);
}

std::optional<ImportNoticeText> dropNotice(const std::optional<ImportNoticeText>& importNotice,
                                           const std::vector<QUrl>& notImported) {
    if (notImported.empty()) return importNotice;
    QStringList lines;
    for (const QUrl& url : notImported) {
        //: One line of the notice after a drop, for an item that is not a file: its address, then why.
        lines << QCoreApplication::translate("Tulvo", "%1: This is not a file. Drop a .conf file.")
                     .arg(dropItemName(url));
    }
    const std::string added = backend::utf8(lines.join(QLatin1Char('\n')));
    if (importNotice) {
        ImportNoticeText notice = *importNotice;
        notice.message = notice.message.empty() ? added : notice.message + "\n" + added;
        return notice;
    }
    return ImportNoticeText{
        backend::utf8(backend::countedText("Could not import %n tunnels",
                                           QT_TRANSLATE_NOOP("Tulvo", "Could not import 1 tunnel"),
                                           static_cast<int>(notImported.size()))),
        added};
}

}  // namespace tulvo::components::core
