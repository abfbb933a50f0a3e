// What tulvo-netd keeps on disk, in its state folder (root only): one file per user
// configuration with its owner, the administrator's approval of the provider, and a record of
// what a running tunnel added outside its own device (so that a restart after a crash can
// remove it). Profile-installed configurations are read from the profiles folder.
#pragma once

#include "../common/Wire.hpp"
#include "platform/netext/Types.hpp"

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace tulvo::netd {

namespace wire = netext::wire;

struct StoredConfiguration {
    uid_t owner = 0;
    netext::Configuration configuration;
    // Root stopped its tunnel: it is not started on demand until its owner starts it.
    bool stoppedByAdministrator = false;
};

// What the provider still keeps of a removed configuration (`identifier`): the stored copy of its
// tunnel ID (when it named one) and its events; or, without an identifier, the stored copy of a
// tunnel ID that its configuration no longer names. Until the provider has dropped them, the
// tunnel ID stays its owner's.
struct PendingRelease {
    std::optional<std::string> identifier;
    std::optional<std::string> tunnelID;
    std::optional<uid_t> owner;  // none: a profile's
    bool operator==(const PendingRelease&) const = default;
};

// Writes through a temporary file in the same folder: written, synchronised, renamed over the
// target, and the folder synchronised. Throws std::system_error.
void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode);

// A new random identifier in the canonical upper-case UUID form.
std::string newIdentifier();
bool isIdentifier(const std::string& text);

class Store {
  public:
    explicit Store(std::string directory);

    // Creates the folders (mode 0700) and refuses folders not owned by root or open to others.
    // Throws std::runtime_error.
    void open();

    // Every stored configuration; unreadable files are skipped with a warning.
    std::vector<StoredConfiguration> load() const;
    void save(const StoredConfiguration& stored);  // throws std::system_error
    void remove(const std::string& identifier);    // throws std::system_error; a missing file is fine

    bool approved() const;
    void setApproved(bool approved);  // throws std::system_error

    std::vector<PendingRelease> releases() const;                    // unreadable records are skipped
    void saveReleases(const std::vector<PendingRelease>& releases);  // throws std::system_error

    void saveLeftovers(const wire::Json& record);
    wire::Json leftovers() const;  // an empty object when there is none

  private:
    std::string configurationsDir() const { return directory_ + "/configurations"; }
    std::string directory_;
};

// Profile-installed configurations in `directory` (*.json, owned by root and writable by nobody
// else). Each gets an identifier derived from its file name, stable across restarts. Files that
// cannot be read are skipped with a warning.
std::vector<netext::Configuration> readProfiles(const std::string& directory, const std::string& extensionID);

// Reads one profile document (exposed for tests and fuzzing). Throws wire::ProtocolError.
netext::Configuration profileFrom(const std::string& text, const std::string& fileName,
                                  const std::string& extensionID);

}  // namespace tulvo::netd
