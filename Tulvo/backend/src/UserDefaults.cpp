#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "platform/log/Logger.hpp"

namespace tulvo::backend {

namespace {

const platform::Logger& defaultsLog() {
    static const platform::Logger logger(TulvoIdentifiers::appBundleID, "defaults");
    return logger;
}

// Takes group and other permissions off what this user owns; a folder or file of another user,
// or of another kind, is left alone.
void closeToOthers(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) return;
    if ((status.st_mode & 077) != 0 && ::fchmod(fd, status.st_mode & 0700) != 0)
        defaultsLog().error("%{private}s stays open to others: %{public}s", path,
                            std::string(std::strerror(errno)));
}

// The settings hold tunnel identifiers and the names of trusted Wi-Fi networks: the file is the
// user's alone (0600), in a folder that is too (0700), also where an earlier version left them
// open. The file is made empty when missing; the settings keep its permissions when they
// replace it.
void keepPrivate(const QString& fileName) {
    const QFileInfo info(fileName);
    const std::string folder = info.absolutePath().toStdString();
    const std::string file = info.absoluteFilePath().toStdString();
    QDir().mkpath(QFileInfo(info.absolutePath()).absolutePath());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        defaultsLog().error("%{private}s cannot be made: %{public}s", folder,
                            std::string(std::strerror(errno)));
        return;
    }
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return;
    closeToOthers(directory, folder);
    const int fd = ::openat(directory, info.fileName().toStdString().c_str(),
                            O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    ::close(directory);
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) closeToOthers(fd, file);
    ::close(fd);
}

}  // namespace

std::shared_ptr<QSettings> standardUserDefaults() {
    auto defaults = std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                QString::fromUtf8(TulvoIdentifiers::appBundleID),
                                                QStringLiteral("Tulvo"));
    keepPrivate(defaults->fileName());
    return defaults;
}

}  // namespace tulvo::backend
