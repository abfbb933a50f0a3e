#include "Tulvo/appcore/ManagedPreferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <nlohmann/json.hpp>

namespace tulvo::appcore {

namespace {

// Far more than three Booleans need; a larger file is not read.
constexpr std::size_t maximumFileBytes = 64 * 1024;

enum class FileState { absent, invalid, read };

struct ForcedFile {
    FileState state = FileState::absent;
    nlohmann::json object;
};

// Root's (or, for tests, the required owner's) and writable by no one else.
bool administratorOwned(const struct stat& status, uid_t requiredOwner) {
    return status.st_uid == requiredOwner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file's keys when it is one an administrator wrote: a regular file of the required owner
// that no one else may write, in a folder of that owner that no one else may write. The file is
// opened through the checked folder without following a symbolic link, and checked on the open
// descriptor, so the checked file is the one read. A file that is there but fails a check or
// cannot be read is the administrator's all the same (someone may have put it out of reach or
// planted a link to pass as no file): it reads as invalid, never as absent.
ForcedFile readForcedFile(const std::string& directory, const std::string& path, uid_t requiredOwner) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
    const ForcedFile invalid{FileState::invalid, {}};
    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return invalid;
    const bool folderTrusted =
        ::fstat(folder, &status) == 0 && S_ISDIR(status.st_mode) && administratorOwned(status, requiredOwner);
    const int fd =
        folderTrusted ? ::openat(folder, "managed.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
    const int openError = errno;
    ::close(folder);
    if (!folderTrusted) return invalid;
    // Gone since it was seen: no file.
    if (fd < 0) return openError == ENOENT ? ForcedFile{} : invalid;
    std::string content;
    const bool trusted = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                         administratorOwned(status, requiredOwner) &&
                         static_cast<std::size_t>(status.st_size) <= maximumFileBytes;
    bool complete = false;
    if (trusted) {
        char buffer[4096];
        while (content.size() <= maximumFileBytes) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                complete = true;
                break;
            }
            content.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (!complete || content.size() > maximumFileBytes) return invalid;
    nlohmann::json parsed = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return invalid;
    return {FileState::read, std::move(parsed)};
}

}  // namespace

ManagedPolicy ManagedPreferenceSource::currentPolicy() const {
    return ManagedPolicy::fromForcedPreferences([this](std::string_view key) { return value(key); });
}

ManagedPreferencesSource::ManagedPreferencesSource(std::string applicationID)
    : ManagedPreferencesSource(applicationID, "/etc/" + applicationID, 0) {}

ManagedPreferencesSource::ManagedPreferencesSource(std::string applicationID, std::string directory,
                                                   uid_t requiredOwner)
    : applicationID_(std::move(applicationID)),
      directory_(std::move(directory)),
      requiredOwner_(requiredOwner) {}

std::string ManagedPreferencesSource::path() const {
    return directory_ + "/managed.json";
}

ForcedPreference ManagedPreferencesSource::value(std::string_view key) const {
    const ForcedFile file = readForcedFile(directory_, path(), requiredOwner_);
    switch (file.state) {
        case FileState::absent:
            return ForcedPreference::absent;
        case FileState::invalid:
            return ForcedPreference::invalid;
        case FileState::read:
            break;
    }
    auto it = file.object.find(std::string(key));
    if (it == file.object.end()) return ForcedPreference::absent;
    if (!it->is_boolean()) return ForcedPreference::invalid;
    return it->get<bool>() ? ForcedPreference::forcedTrue : ForcedPreference::forcedFalse;
}

ManagedPreferencesWatcher::ManagedPreferencesWatcher(const ManagedPreferencesSource& source, QObject* parent)
    : QObject(parent),
      directory_(source.directory()),
      file_(source.path()),
      watcher_(new QFileSystemWatcher(this)) {
    QObject::connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        rewatch();
        Q_EMIT changed();
    });
    QObject::connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this] {
        rewatch();
        Q_EMIT changed();
    });
    rewatch();
}

void ManagedPreferencesWatcher::rewatch() {
    const QStringList watched = watcher_->files() + watcher_->directories();
    if (!watched.isEmpty()) watcher_->removePaths(watched);
    const QString directory = QString::fromStdString(directory_);
    if (QFileInfo(directory).isDir()) {
        watcher_->addPath(directory);
        const QString file = QString::fromStdString(file_);
        if (QFileInfo::exists(file)) watcher_->addPath(file);
    } else {
        // The folder may appear later; its parent tells.
        const QString parent = QFileInfo(directory).absolutePath();
        if (QFileInfo(parent).isDir()) watcher_->addPath(parent);
    }
}

}  // namespace tulvo::appcore
