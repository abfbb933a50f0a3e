#include "Tulvo/menubar/core/ToolLink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::menubar::core {

namespace {

constexpr std::string_view linkFolder = "/usr/local/bin";

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path that a shell reads as one word without quotes.
bool isPlainWord(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
        if (!plain) return false;
    }
    return true;
}

std::string word(const std::string& path) {
    return isPlainWord(path) ? path : shellQuoted(path);
}

// A name beside `linkPath` that no entry has yet, for the new link.
std::string sideName(const std::string& linkPath, std::mt19937_64& random) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return folderOf(linkPath) + "/." + fileNameOf(linkPath) + ".new-" + suffix;
}

}  // namespace

std::string defaultToolLinkPath() {
    return std::string(linkFolder) + "/" + TulvoProduct::commandName;
}

std::string toolPathInPrefix(const std::string& prefix) {
    std::string base = prefix;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") base.clear();
    return base + "/libexec/tulvo/" + TulvoProduct::commandName;
}

bool foldersOnlyOwnerMayChange(const std::string& path, uid_t trustedOwner) {
    if (path.empty() || path.front() != '/') return false;
    const auto trusted = [trustedOwner](const std::string& folder) {
        struct stat info {};
        return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
               (info.st_uid == 0 || info.st_uid == trustedOwner) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    if (!trusted("/")) return false;
    // Every further folder as the path reaches it ("/usr", "/usr/libexec", …), so a symbolic
    // link on the way is refused as no folder.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (!trusted(path.substr(0, slash))) return false;
    }
    return true;
}

bool isTrustedTool(const std::string& path, uid_t trustedOwner) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0 && info.st_uid == trustedOwner &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && foldersOnlyOwnerMayChange(path, trustedOwner);
}

std::optional<std::string> findTool(const std::vector<std::string>& candidates, uid_t trustedOwner) {
    for (const std::string& candidate : candidates)
        if (isTrustedTool(candidate, trustedOwner)) return candidate;
    return std::nullopt;
}

bool isToolLinked(const std::string& linkPath, const std::string& toolPath) {
    std::string destination(4096, '\0');
    const ssize_t length = ::readlink(linkPath.c_str(), destination.data(), destination.size());
    if (length < 0 || static_cast<std::size_t>(length) >= destination.size()) return false;
    destination.resize(static_cast<std::size_t>(length));
    return destination == toolPath;
}

ToolInstallResult installToolLink(const std::string& toolPath, const std::string& linkPath,
                                  uid_t trustedOwner) {
    if (!isTrustedTool(toolPath, trustedOwner)) return {ToolInstallResult::Outcome::refused, std::nullopt};
    // Only a symbolic link is replaced; a file or folder in its place belongs to someone else.
    struct stat existing {};
    const bool found = ::lstat(linkPath.c_str(), &existing) == 0;
    if (found && !S_ISLNK(existing.st_mode))
        return {ToolInstallResult::Outcome::occupied, toolLinkCommand(toolPath, linkPath)};
    const ToolInstallResult offerCommand{ToolInstallResult::Outcome::needsCommand,
                                         toolLinkCommand(toolPath, linkPath, found)};

    std::mt19937_64 random(std::random_device{}());
    std::string side;
    for (int attempt = 0;; ++attempt) {
        side = sideName(linkPath, random);
        if (::symlink(toolPath.c_str(), side.c_str()) == 0) break;
        // A missing or read-only folder, or no room: the command can.
        if (errno != EEXIST || attempt >= 16) return offerCommand;
    }
    if (::rename(side.c_str(), linkPath.c_str()) != 0) {
        ::unlink(side.c_str());
        return offerCommand;
    }
    return {ToolInstallResult::Outcome::linked, std::nullopt};
}

std::string toolLinkCommand(const std::string& toolPath, const std::string& linkPath, bool replacesLink) {
    const std::string link = word(linkPath);
    std::string command = "sudo mkdir -p " + word(folderOf(linkPath)) + " && ";
    // Whether it is a link is asked when the command runs: it may be run long after it was offered.
    if (replacesLink) command += "if [ -L " + link + " ]; then sudo rm " + link + "; fi && ";
    // Without -f, ln replaces nothing: anything in the link's place makes it fail. -T makes the
    // link's path the link itself, never a folder to put it in.
    return command + "sudo ln -sT " + shellQuoted(toolPath) + " " + link;
}

std::string shellQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace tulvo::menubar::core
