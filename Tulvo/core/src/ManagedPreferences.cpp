/*
 * Reads an administrator's forced preferences from a JSON file and turns each key into absent,
 * invalid, forced true or forced false. A policy query goes from currentPolicy() through value()
 * to readForcedFile(), which opens the file again for every key asked, so nothing is cached
 * between calls. The watcher is separate: it holds only the two paths and reports that something
 * changed, leaving the listener to read the policy again.
 */
#include "Tulvo/ManagedPreferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <nlohmann/json.hpp>

namespace tulvo {

namespace {

// Far more than three Booleans need; a larger file is not read.
constexpr std::size_t maximumFileBytes = 64 * 1024;

// The difference matters to value(): absent forces no key, while unreadable makes every key
// invalid.
enum class FileState { absent, unreadable, read };

struct ForcedFile {
    FileState state = FileState::absent;
    nlohmann::json object;
};

// The file's keys when it is one an administrator wrote: a regular file of the required owner
// that no one else may write. Opened without following a symbolic link and checked on the open
// descriptor, so the checked file is the one read.
ForcedFile readForcedFile(const std::string& path, uid_t requiredOwner) {
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer; such a file
    // then fails the regular-file test.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat status {};
    std::string content;
    bool trusted = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == requiredOwner &&
                   (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    bool complete = false;
    if (trusted && static_cast<std::size_t>(status.st_size) <= maximumFileBytes) {
        char buffer[4096];
        // The size from fstat may be out of date by now, so the limit is applied to the bytes read
        // as well. Only a read that returns 0 sets complete.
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
    // A file with the wrong owner or mode counts as no file, so its contents can't force anything.
    if (!trusted) return {};
    if (!complete || content.size() > maximumFileBytes) return {FileState::unreadable, {}};
    // Without exceptions a syntax error gives a discarded value, which is not an object, so "" and
    // "[true]" both end as unreadable.
    nlohmann::json parsed = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return {FileState::unreadable, {}};
    return {FileState::read, std::move(parsed)};
}

}  // namespace

ManagedPolicy ManagedPreferenceSource::currentPolicy() const {
    return ManagedPolicy::fromForcedPreferences([this](std::string_view key) { return value(key); });
}

// The identifier is copied, not moved, because the same call also builds the folder from it and
// arguments have no fixed evaluation order. Owner 0 is root.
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
    const ForcedFile file = readForcedFile(path(), requiredOwner_);
    switch (file.state) {
        case FileState::absent:
            return ForcedPreference::absent;
        case FileState::unreadable:
            return ForcedPreference::invalid;
        case FileState::read:
            break;
    }
    auto it = file.object.find(std::string(key));
    if (it == file.object.end()) return ForcedPreference::absent;
    // There is no conversion: 1, "yes" and null are all invalid.
    if (!it->is_boolean()) return ForcedPreference::invalid;
    return it->get<bool>() ? ForcedPreference::forcedTrue : ForcedPreference::forcedFalse;
}

ManagedPreferencesWatcher::ManagedPreferencesWatcher(const ManagedPreferencesSource& source, QObject* parent)
    : QObject(parent),
      directory_(source.directory()),
      file_(source.path()),
      watcher_(new QFileSystemWatcher(this)) {
    QObject::connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        // The watches are renewed before the signal, so a change made after a listener has read
        // the file is still noticed.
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
    // Starts from an empty set, because Qt drops a watched path once it is removed or renamed. Qt
    // warns about an empty list, hence the test.
    const QStringList watched = watcher_->files() + watcher_->directories();
    if (!watched.isEmpty()) watcher_->removePaths(watched);
    const QString directory = QString::fromStdString(directory_);
    if (QFileInfo(directory).isDir()) {
        watcher_->addPath(directory);
        const QString file = QString::fromStdString(file_);
        // The folder's watch tells when the file appears or is replaced; writing into an existing
        // file needs a watch of its own.
        if (QFileInfo::exists(file)) watcher_->addPath(file);
    } else {
        // The folder may appear later; its parent tells.
        const QString parent = QFileInfo(directory).absolutePath();
        if (QFileInfo(parent).isDir()) watcher_->addPath(parent);
    }
}

}  // namespace tulvo
