#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TulvoKit/UUID.hpp"

namespace tulvo {

// The provider's stored copies of tunnel configurations: one private file per tunnel, named by
// its UUID with the extension "conf", in <Application Support>/<extension bundle id>/TunnelConfigs.
// Failed system calls throw std::system_error with errno.
class ConfigStore {
  public:
    // The provider's Application Support folder; /var/lib unless the process was told otherwise.
    static std::filesystem::path defaultApplicationSupport();
    static void setDefaultApplicationSupport(std::filesystem::path path);

    // The store under the default Application Support folder, which is created when missing.
    // "TunnelConfigs" is not created here.
    static ConfigStore open();
    static ConfigStore open(const std::filesystem::path& applicationSupport);

    // Serialises every write and delete of a stored copy in the process.
    static std::mutex& lock();

    const std::filesystem::path& directory() const noexcept { return directory_; }
    std::filesystem::path fileFor(const UUID& id) const;

    // Creates the folder (0700) and narrows an older one to 0700.
    void ensureDirectory() const;
    // Writes the copy through a temporary file that is synced and renamed into place; the
    // folder is synced after the rename. Callers hold lock().
    void write(std::string_view text, const UUID& id) const;
    // Removes the copy; a missing file is success. Callers hold lock().
    void deleteCopy(const UUID& id) const;
    // The whole stored copy, or none when it cannot be read.
    std::optional<std::string> read(const UUID& id) const;
    // Deletes the copy of every tunnel not in `keep` and the leftovers of interrupted writes, and
    // gives the size in bytes of each copy kept; a folder not made yet holds none. Files of other
    // names are left alone. Callers hold lock().
    std::map<UUID, std::uint64_t> sweep(const std::set<UUID>& keep) const;

  private:
    explicit ConfigStore(std::filesystem::path directory) : directory_(std::move(directory)) {}
    void removeLeftovers() const;
    std::filesystem::path directory_;
};

}  // namespace tulvo
