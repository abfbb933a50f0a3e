// virtual_desktop: a virtual desktop (tests/support/desktop.hpp) that stays up until this program
// gets SIGTERM or SIGINT, or dies (its programs end with it).
//
//   virtual_desktop [--user NAME] [--dir DIR] [--environment FILE] [--no-tray] [--no-keyring]
//                   [--bus-activation] [--tray-look OPTIONS] [--env NAME=VALUE]...
//
// --user: the desktop is NAME's (its programs run as them, with HOME, USER, LOGNAME, PATH and LANG
// of theirs and what --env adds); --dir: the folder of its files (made for the user; a temporary
// one otherwise); --bus-activation: the bus starts the session's services on demand; --tray-look: trayer's
// options after its place, one word each, space-separated. Once everything runs it writes the environment the
// desktop's programs get (NAME=VALUE lines) to FILE (replaced in one step, so it is whole when it appears) or
// else to standard output, then one "program NAME PID" line for each of its programs and "ready" to standard
// output.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/support/desktop.hpp"

namespace {

int usage(const char* why) {
    std::cerr << "virtual_desktop: " << why
              << "\nusage: virtual_desktop [--user NAME] [--dir DIR] [--environment FILE] [--no-tray] "
                 "[--no-keyring] [--bus-activation] [--tray-look OPTIONS] [--env NAME=VALUE]...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using tulvo::testsupport::DesktopOptions;
    DesktopOptions options;
    std::string environmentFile;
    std::vector<std::string> extra;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--user" && hasValue) {
            const passwd* user = getpwnam(argv[++i]);
            if (!user) return usage("no such user");
            options.user = tulvo::testsupport::RunAs{user->pw_uid, user->pw_gid};
            const std::string name = user->pw_name;
            options.environment = {
                "HOME=" + std::string(user->pw_dir), "USER=" + name, "LOGNAME=" + name,
                "PATH=/usr/local/bin:/usr/bin:/bin",
                "LANG=" + std::string(std::getenv("LANG") ? std::getenv("LANG") : "C.UTF-8")};
        } else if (arg == "--dir" && hasValue) {
            options.dir = argv[++i];
        } else if (arg == "--environment" && hasValue) {
            environmentFile = argv[++i];
        } else if (arg == "--no-tray") {
            options.tray = false;
        } else if (arg == "--no-keyring") {
            options.keyring = false;
        } else if (arg == "--bus-activation") {
            options.busActivation = true;
        } else if (arg == "--tray-look" && hasValue) {
            options.trayLook.clear();
            std::istringstream words(argv[++i]);
            for (std::string word; words >> word;) options.trayLook.push_back(word);
        } else if (arg == "--env" && hasValue && std::strchr(argv[i + 1], '=')) {
            extra.push_back(argv[++i]);
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    if (auto why = tulvo::testsupport::VirtualDesktop::unavailable(options)) return usage(why->c_str());

    // The signals that end it are taken here, not by the default action, so that the desktop's
    // programs are ended in order.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    sigprocmask(SIG_BLOCK, &ending, nullptr);

    try {
        tulvo::testsupport::VirtualDesktop desktop(options);
        std::ostringstream environment;
        for (const auto& entry : desktop.environment()) environment << entry << "\n";
        if (environmentFile.empty()) {
            std::cout << environment.str();
        } else {
            const std::string partial = environmentFile + ".partial";
            std::ofstream(partial) << environment.str();
            if (std::rename(partial.c_str(), environmentFile.c_str()) != 0) {
                std::cerr << "virtual_desktop: cannot write " << environmentFile << "\n";
                return 1;
            }
        }
        for (const auto& program : desktop.programs())
            std::cout << "program " << program.name << " " << program.pid << "\n";
        std::cout << "ready" << std::endl;
        int signal = 0;
        sigwait(&ending, &signal);
    } catch (const std::exception& error) {
        std::cerr << "virtual_desktop: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
