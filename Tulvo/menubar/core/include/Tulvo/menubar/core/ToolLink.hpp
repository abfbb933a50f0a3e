#pragma once
// The link of the command-line client into /usr/local/bin. The app carries the tool as
// <prefix>/libexec/tulvo/tulvo; the settings window links it as /usr/local/bin/tulvo, or offers
// a terminal command that does so with administrator rights when the app may not write there.
//
// /usr/local/bin is on root's path, so only a tool that no one but root can change is linked
// or offered: a regular file (not a link), executable, owned by root and writable by no one
// else, in folders that are root's and writable by root only, from / down to it (else whoever
// may write one of them could swap the tool after it was linked). The link is made beside its
// final place and renamed over it, so an existing link is replaced at once and is never missing
// meanwhile. Only a symbolic link is ever replaced, by the app or by the command it offers.
//
// Plain C++ over the POSIX file calls.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::menubar::core {

// "/usr/local/bin/tulvo".
std::string defaultToolLinkPath();
// Where an installation under `prefix` keeps the tool: <prefix>/libexec/tulvo/tulvo.
std::string toolPathInPrefix(const std::string& prefix);

// Whether the file at `path` may be linked into a folder on root's path: a regular file (not a
// symbolic link), executable by its owner, owned by `trustedOwner` (root) and writable by
// neither its group nor others, at an absolute path whose every folder from / down is a folder
// (not a symbolic link) owned by root or `trustedOwner` and writable by neither its group nor
// others.
bool isTrustedTool(const std::string& path, uid_t trustedOwner = 0);
// The folder part of that check alone: every folder that holds `path`, from / down.
bool foldersOnlyOwnerMayChange(const std::string& path, uid_t trustedOwner = 0);
// The first of the candidates that is a trusted tool.
std::optional<std::string> findTool(const std::vector<std::string>& candidates, uid_t trustedOwner = 0);

// Whether the symbolic link at `linkPath` points at `toolPath`, as written; false when there is
// no link to read.
bool isToolLinked(const std::string& linkPath, const std::string& toolPath);

struct ToolInstallResult {
    enum class Outcome {
        linked,        // the link points at the tool now
        needsCommand,  // the app could not make it; `command` can
        occupied,      // something that is not a link is in its place, left alone; `command`
                       // makes the link once that is moved away, and fails while it is there
        refused,       // the tool is not trusted: nothing is linked or offered
    };
    Outcome outcome = Outcome::refused;
    std::optional<std::string> command;
    friend bool operator==(const ToolInstallResult&, const ToolInstallResult&) = default;
};

// Links `linkPath` to `toolPath`. An existing symbolic link there is replaced; anything else
// there (a file, a folder) is left alone (occupied), and the command is offered for when it has
// been moved away; when the folder is missing or not writable the command is offered instead.
ToolInstallResult installToolLink(const std::string& toolPath, const std::string& linkPath,
                                  uid_t trustedOwner = 0);

// The terminal command that makes the link with administrator rights: the folder made when
// missing, a symbolic link in the link's place removed (only when `replacesLink`, and only if it
// is still a link when the command runs), then the link made where nothing is. Anything else in
// its place makes the command fail and stays as it is.
std::string toolLinkCommand(const std::string& toolPath, const std::string& linkPath,
                            bool replacesLink = false);
// `text` in single quotes for a POSIX shell; each single quote in it becomes '\''.
std::string shellQuoted(std::string_view text);

}  // namespace tulvo::menubar::core
