// A stand-in for logind on a private bus, for the sleep-relay test: it hands out delay
// inhibitors (reporting when one is taken and when it is released) and announces sleep on
// SIGUSR1 and wake on SIGUSR2. Output lines: "ready", "inhibitor taken", "inhibitor released".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

std::vector<int> held;  // our ends of handed-out inhibitors

// Flushed line by line, because stdout to a pipe is otherwise buffered and a waiting test would
// not see the line.
void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// An inhibitor is the write end of a pipe, held by the caller. The read end stays here and reports
// a hangup once the last copy of the write end is closed, even if the caller just exits.
int inhibit(sd_bus_message* m, void*, sd_bus_error*) {
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int pipeFDs[2];
    if (pipe2(pipeFDs, O_CLOEXEC) != 0) return -errno;
    held.push_back(pipeFDs[0]);
    int rc = sd_bus_reply_method_return(m, "h", pipeFDs[1]);
    // The message carries its own duplicate of the descriptor. Ours must be closed, or the pipe
    // would never hang up.
    close(pipeFDs[1]);
    say("inhibitor taken");
    return rc;
}

const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGUSR2);
    sigaddset(&mask, SIGTERM);
    // Blocked so that the signals wait for signalfd instead of ending the process by their default
    // action.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return 1;
    if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 managerVtable, nullptr) < 0)
        return 1;
    if (sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) return 1;
    // Said only after the name is owned, so that a client started on this line finds the service.
    say("ready");
    for (;;) {
        // Handle everything pending before the poll: messages already read into the bus's own
        // buffer do not make its descriptor readable again.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        std::vector<pollfd> fds{{sd_bus_get_fd(bus), POLLIN, 0}, {sfd, POLLIN, 0}};
        // held[i] is watched at fds[i + 2], after the bus and the signals; the release code below
        // relies on this.
        for (int fd : held) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(sfd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGTERM) break;
                sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "PrepareForSleep", "b", info.ssi_signo == SIGUSR1 ? 1 : 0);
                // Sent now, since the poll waits only for input and would not wake up to write
                // queued output.
                sd_bus_flush(bus);
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLHUP | POLLIN)) {
                close(fds[i].fd);
                held.erase(held.begin() + static_cast<long>(i - 2));
                say("inhibitor released");
                // One release a pass: the erase shifts held, so the later indexes in fds no longer
                // fit. Another pipe that has hung up is reported again by the next poll.
                break;
            }
        }
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
