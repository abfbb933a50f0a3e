// A separate process for the control socket tests: a client of another user, a server that
// is not the app, a peer check run from wherever this executable was copied to.
//
//   exchange <socket> <line>            send one line, print the answer line
//   listen <socket>                     serve socket (accept and hold every connection) until
//                                       standard input closes
//   impostor <socket> <app>             listen at socket, leave the connections to a child of
//                                       its own, and become <app> running "idle"
//   idle                                print "ready", wait until standard input closes
//   check same-user|signed-app <socket> connect and print "accepted" or "refused"
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TulvoControl/ControlPeer.hpp"
#include "TulvoControl/ControlTransport.hpp"

using namespace tulvo;

namespace {

int exchange(const std::string& path, const std::string& line) {
    try {
        const int fd = connectControlSocket(path, 5);
        try {
            writeAll(line + "\n", fd, controlDeadline(5), "sending the request");
        } catch (const ControlTransportError& e) {
            if (e.errorCase() != ControlTransportError::Case::io) throw;
        }
        ::shutdown(fd, SHUT_WR);
        const std::string answer = readControlLine(fd, ControlLimits::maxResponseBytes, controlDeadline(10),
                                                   "waiting for a response");
        ::close(fd);
        std::printf("%s\n", answer.c_str());
    } catch (const ControlTransportError& e) {
        std::printf("error: %s\n", e.what());
    }
    return 0;
}

int listeningSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        std::printf("failed: %s\n", std::strerror(errno));
        std::fflush(stdout);
        return -1;
    }
    return fd;
}

// Accepts every connection and keeps it open until standard input closes.
void serve(int listener) {
    std::vector<int> held;
    for (;;) {
        pollfd p[2] = {{0, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents != 0) {
            char byte;
            if (::read(0, &byte, 1) <= 0) break;
        }
        if (p[1].revents & POLLIN) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) held.push_back(connection);
        }
    }
    for (const int fd : held) ::close(fd);
}

int listenAt(const std::string& path) {
    const int fd = listeningSocket(path);
    if (fd < 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    serve(fd);
    ::unlink(path.c_str());
    return 0;
}

// The process that called listen() hands the connections to a child and then runs the app.
int impostor(const std::string& path, const std::string& app) {
    const int fd = listeningSocket(path);
    if (fd < 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        serve(fd);
        ::unlink(path.c_str());
        std::_Exit(0);
    }
    ::close(fd);
    ::execl(app.c_str(), app.c_str(), "idle", static_cast<char*>(nullptr));
    std::printf("failed: %s\n", std::strerror(errno));
    return 1;
}

int idle() {
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}

int check(const std::string& which, const std::string& path) {
    try {
        const int fd = connectControlSocket(path, 5);
        try {
            if (which == "signed-app")
                ControlPeer::requireSignedApp(fd);
            else
                ControlPeer::requireSameUser(fd);
            std::printf("accepted\n");
        } catch (const ControlTransportError& e) {
            std::printf("refused: %s\n", e.what());
        }
        ::close(fd);
    } catch (const ControlTransportError& e) {
        std::printf("error: %s\n", e.what());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exchange" && argc == 4) return exchange(argv[2], argv[3]);
    if (mode == "listen" && argc == 3) return listenAt(argv[2]);
    if (mode == "impostor" && argc == 4) return impostor(argv[2], argv[3]);
    if (mode == "idle" && argc == 2) return idle();
    if (mode == "check" && argc == 4) return check(argv[2], argv[3]);
    std::fprintf(stderr, "usage: exchange|listen|impostor|idle|check ...\n");
    return 2;
}
