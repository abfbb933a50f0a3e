// tulvo-engine-host: a small host of the engine's C interface for tests. It creates a TUN device the way the
// network-extension service does (IFF_TUN, with the packet-information header) and drives one engine from
// commands on standard input, one per line; every answer and every log line of the engine is one line on
// standard output:
//
//   start <json>        ->  ok start <handle>            | err start <text>
//   reconfigure <json>  ->  rc reconfigure <n> <text>
//   rebind|suspend|resume -> rc <command> <n>
//   stats               ->  stats <json>                 | stats null
//   stop                ->  stopped <milliseconds>
//   close-tun           ->  ok close-tun   (closes the host's own descriptor; the engine keeps its copy)
//   version             ->  version <text>
//   quit                ->  (stops a running engine and exits)
//   log lines           ->  log <level> <line>
//
// Options: --tun NAME (required), --log-level N (default 3).
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "engine/tulvo_engine.h"

namespace {

std::mutex g_out;

void emit(const std::string& line) {
    std::lock_guard lock(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void on_log(void*, int32_t level, const char* line) {
    std::string text(line);
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    emit("log " + std::to_string(level) + " " + text);
}

int open_tun(const std::string& name, std::string& actual) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN;  // with struct tun_pi before every packet
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
    }
    actual = ifr.ifr_name;
    return fd;
}

std::string take(char* s) {
    std::string out = s ? s : "";
    tulvo_string_free(s);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string tun_name;
    int log_level = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--tun") {
            tun_name = argv[i + 1];
        } else if (opt == "--log-level") {
            log_level = std::atoi(argv[i + 1]);
        }
    }
    if (tun_name.empty()) {
        std::fprintf(stderr, "usage: %s --tun NAME [--log-level N]\n", argv[0]);
        return 2;
    }
    std::string actual;
    int tun_fd = open_tun(tun_name, actual);
    if (tun_fd < 0) {
        emit(std::string("err tun ") + std::strerror(errno));
        return 1;
    }
    tulvo_set_logger(&on_log, nullptr, log_level);
    emit("tun " + actual + " " + std::to_string(tun_fd));

    tulvo_handle engine = nullptr;
    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "start") {
            char* error = nullptr;
            engine = tulvo_start(argument.c_str(), tun_fd, &error);
            if (engine) {
                emit("ok start " + std::to_string(reinterpret_cast<uintptr_t>(engine)));
            } else {
                emit("err start " + take(error));
            }
        } else if (command == "reconfigure") {
            char* text = nullptr;
            const int rc = tulvo_reconfigure(engine, argument.c_str(), &text);
            emit("rc reconfigure " + std::to_string(rc) + " " + take(text));
        } else if (command == "rebind") {
            emit("rc rebind " + std::to_string(tulvo_rebind(engine)));
        } else if (command == "suspend") {
            emit("rc suspend " + std::to_string(tulvo_suspend(engine)));
        } else if (command == "resume") {
            emit("rc resume " + std::to_string(tulvo_resume(engine)));
        } else if (command == "stats") {
            char* s = tulvo_stats_json(engine);
            emit(s ? "stats " + take(s) : std::string("stats null"));
        } else if (command == "stop") {
            const auto before = std::chrono::steady_clock::now();
            tulvo_stop(engine);
            engine = nullptr;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - before);
            emit("stopped " + std::to_string(ms.count()));
        } else if (command == "close-tun") {
            if (tun_fd >= 0) ::close(tun_fd);
            tun_fd = -1;
            emit("ok close-tun");
        } else if (command == "version") {
            emit(std::string("version ") + tulvo_version());
        } else if (command == "quit") {
            break;
        } else if (!command.empty()) {
            emit("err unknown " + command);
        }
    }
    tulvo_stop(engine);
    if (tun_fd >= 0) ::close(tun_fd);
    return 0;
}
