/*
 * Builds the control socket's path from the environment and tests the directory that must hold it.
 * defaultSocketPath() appends fixed components to the data directory, which itself falls back to
 * one under the home directory. controlDirectoryOf() cuts the last component off a socket path,
 * and the result is what ensurePrivateDirectory() tests or creates. Only that last step changes
 * the file system.
 */
#include "TulvoControl/ControlSocketLocation.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "TulvoControl/ControlTransport.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo {

namespace {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

std::string dataHome() {
    // The base directory rules ignore a relative XDG_DATA_HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    std::string home = homeDirectory();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return (home == "/" ? std::string() : home) + "/.local/share";
}

}  // namespace

std::string ControlSocketLocation::defaultSocketPath() {
    std::string base = dataHome();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // A root base becomes empty, so the joined path starts with one slash instead of two.
    if (base == "/") base.clear();
    return base + "/" + TulvoIdentifiers::appBundleID + "/" + directoryName + "/" +
           TulvoIdentifiers::controlSocketName;
}

// Trailing slashes go first, so "/a/b/" and "/a/b" both give "/a"; the last trim turns the "a/"
// cut from "a//b" into "a".
std::string controlDirectoryOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    std::string dir = p.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

void ensurePrivateDirectory(const std::string& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        // An error here can be dropped: without the parents mkdir() fails, and that throws.
        std::error_code ignored;
        std::filesystem::create_directories(controlDirectoryOf(directory), ignored);
        // The umask can take bits away from mkdir()'s mode, so chmod() sets the exact 0700 that
        // the test below demands.
        if (::mkdir(directory.c_str(), 0700) != 0 || ::chmod(directory.c_str(), 0700) != 0 ||
            ::lstat(directory.c_str(), &st) != 0)
            throw ControlTransportError::insecureDirectory(directory);
    }
    if ((st.st_mode & S_IFMT) != S_IFDIR || st.st_uid != geteuid() || (st.st_mode & 0777) != 0700)
        throw ControlTransportError::insecureDirectory(directory);
}

}  // namespace tulvo
