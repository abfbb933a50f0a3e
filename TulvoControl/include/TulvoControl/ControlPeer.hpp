// Checks of the process at the other end of a connected Unix socket, shaped to serve as a
// ControlClient's peer check: return to accept the peer, throw untrustedPeer to refuse it.
#pragma once

#include <optional>
#include <string>

namespace tulvo::ControlPeer {

// Accepts any process running as this process's effective user.
void requireSameUser(int fd);

// Accepts only the installed app itself: a process of the same user whose executable is
// the app's executable of this process's own install prefix, owned by root and writable
// by no one else, and which holds the server end of this very connection (waiting a few
// seconds for the server to accept it). The peer is re-checked after these reads, so a peer
// that exited in the meantime (and whose pid may be reused) is refused.
//
// What it cannot tell apart: a process of the same user may still act through the real app,
// by tracing it, by preloading code into it, or by starting it with a descriptor of this
// connection that it keeps itself.
void requireSignedApp(int fd);

// The install prefix of this process's own executable ("<prefix>/bin/…" or
// "<prefix>/libexec/tulvo/…"), when that executable is owned by root and writable by no
// one else; absent otherwise (a build tree, a copy the user could change). Computed once.
const std::optional<std::string>& ownTeamIdentifier();

// What a peer must be to pass the app check.
struct AppRequirement {
    std::string teamIdentifier;  // the install prefix
    std::string executablePath;  // the app's executable under that prefix
};

// Absent unless teamIdentifier is an absolute, normalised path made only of ASCII
// letters, digits and "/._-+".
std::optional<AppRequirement> appRequirement(const std::string& teamIdentifier);

// The install prefix an executable path lies in, or absent when it lies in neither
// "<prefix>/bin" nor "<prefix>/libexec/tulvo".
std::optional<std::string> installPrefixOf(const std::string& executablePath);

}  // namespace tulvo::ControlPeer
