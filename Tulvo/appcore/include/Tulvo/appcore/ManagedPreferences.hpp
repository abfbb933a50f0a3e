#pragma once
// The administrator's forced preferences as the app reads them.
//
// On this system an administrator forces a preference by writing it into
// /etc/<application id>/managed.json, a JSON object whose keys are the forced preferences. The
// file is read afresh on every call. Without the file nothing is forced. Its keys count when it
// is a regular file owned by root and writable by no one else, in a folder owned by root and
// writable by no one else. A forced key whose value is not a Boolean reads as invalid, and so
// does every key of a file that is there but cannot be trusted (another owner, open to others'
// writes, a symbolic link, an open folder) or read (out of this user's reach, too large, not a
// JSON object): an administrator's mistake, or someone's attempt to pass for no file, ends on
// the restrictive side.

#include <sys/types.h>

#include <QObject>
#include <string>
#include <string_view>

#include "TulvoKit/ManagedPolicy.hpp"

class QFileSystemWatcher;

namespace tulvo::appcore {

// Where the store reads the managed policy.
class ManagedPreferenceSource {
  public:
    virtual ~ManagedPreferenceSource() = default;

    // What the administrator forced for the key.
    virtual ForcedPreference value(std::string_view key) const = 0;

    // "Managed" absent or false: standalone. Otherwise managed, with each permission allowed
    // when absent or true and refused when false or invalid.
    ManagedPolicy currentPolicy() const;
};

// The app's source: the forced-preferences file of one application id.
class ManagedPreferencesSource final : public ManagedPreferenceSource {
  public:
    // The folder defaults to /etc/<applicationID>; the owner it and the file must have to root.
    explicit ManagedPreferencesSource(std::string applicationID);
    ManagedPreferencesSource(std::string applicationID, std::string directory, uid_t requiredOwner);

    ForcedPreference value(std::string_view key) const override;

    const std::string& applicationID() const noexcept { return applicationID_; }
    const std::string& directory() const noexcept { return directory_; }
    // The file: the folder followed by "/managed.json".
    std::string path() const;

  private:
    std::string applicationID_;
    std::string directory_;
    uid_t requiredOwner_;
};

// Tells when the forced-preferences file may have changed: watches its folder (or, while the
// folder is missing, the folder above it). Main thread.
class ManagedPreferencesWatcher : public QObject {
    Q_OBJECT

  public:
    explicit ManagedPreferencesWatcher(const ManagedPreferencesSource& source, QObject* parent = nullptr);

  Q_SIGNALS:
    void changed();

  private:
    void rewatch();

    std::string directory_;
    std::string file_;
    QFileSystemWatcher* watcher_;
};

}  // namespace tulvo::appcore
