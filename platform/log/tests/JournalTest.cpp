// The journal path: records reach journald with their fields, and standard error takes over
// when no journal is reachable. Both run in a child process; as root the child gets a private
// mount namespace, so it can hide the system journal or start a journald of its own without
// touching the host.
#include "platform/log/Logger.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tulvo::platform {
namespace {

// Exit status with which a child reports that this host can't provide the setup. It differs from
// the 0 and 1 that the child bodies return as results, so the parent can turn it into a skip
// instead of a failure.
constexpr int kSkip = 77;
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kJournald = "/lib/systemd/systemd-journald";

// A failed stat of whatever kind, a directory that may not be searched included, counts as absent.
bool exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// The order matters: unshare first gives this process its own copy of the mount table, then the
// recursive MS_PRIVATE cuts propagation. Without the second step, later tmpfs mounts could spread
// back to the host through shared mounts.
bool privateMounts() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

using testsupport::ChildProcess;
using testsupport::pollUntil;
using testsupport::runCommand;
using testsupport::runInChild;

// Notes only that a record arrived. The flag is atomic, so a write on another thread may race with
// the test reading it.
class FlagSink : public LogSink {
  public:
    void write(const LogRecord&) noexcept override { used = true; }
    std::atomic<bool> used{false};
};

TEST(JournalLogSink, FallsBackToStandardErrorWhenNoJournalIsReachable) {
    const auto child = runInChild([&] {
        if (exists(kJournalSocket)) {
            // Hide the running journal from this process only.
            if (::geteuid() != 0 || !privateMounts()) return kSkip;
            // An empty tmpfs over the directory makes the socket path vanish in this namespace.
            // With no socket present to begin with, none of this is needed and the test runs
            // without root.
            if (::mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, nullptr) != 0) return kSkip;
        }
        setLogSink(nullptr);  // the default sink: journal, else standard error
        Logger("org.tulvo.Tulvo", "session")
            .error("health %{public}s -> %{public}s for %s", "healthy", "stale", "peer.example");
        return 0;
    });
    // Has to come before the assertion below, which would report 77 as a failure.
    if (child.exitCode == kSkip) GTEST_SKIP() << "a journal is running and this test is not root";
    ASSERT_EQ(child.exitCode, 0) << child.output;
    // The level is matched apart from the text because the process name and pid stand between
    // them.
    EXPECT_NE(child.output.find(" error "), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("org.tulvo.Tulvo:session: health healthy -> stale for <private>\n"),
              std::string::npos)
        << child.output;
}

TEST(JournalLogSink, RecordsReachTheJournalWithTheirFields) {
    // Pid and monotonic clock together make the category unique to this run, so the query below
    // can't match records that earlier runs left in a persistent journal.
    const std::string category = "test-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto child = runInChild([&]() -> int {
        // Declared outside the branch so that a journald started there lives until the queries are
        // done; it stays empty when the system's journal is used.
        std::optional<ChildProcess> journald;
        if (!exists(kJournalSocket)) {
            // No journal here: start one of our own, visible only inside a private mount namespace.
            if (::geteuid() != 0 || !exists(kJournald) || !privateMounts()) return kSkip;
            // Must precede the mkdir and the start of journald, which would otherwise work in the
            // host's /run.
            if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return kSkip;
            if (exists("/var/log/journal") && ::mount("tmpfs", "/var/log/journal", "tmpfs", 0, nullptr) != 0)
                return kSkip;
            ::mkdir("/run/systemd", 0755);
            journald.emplace(std::vector<std::string>{kJournald});
            // The socket appears some time after the process starts; logging sooner would find no
            // journal.
            if (!pollUntil(std::chrono::seconds(20), [] { return exists(kJournalSocket); })) {
                std::fprintf(stderr, "child: our journald did not come up: %s\n", journald->output().c_str());
                journald->stop();
                return kSkip;
            }
        }
        // Passed in explicitly so that a silent switch to the fallback shows up as a failure.
        auto fallback = std::make_shared<FlagSink>();
        setLogSink(std::make_shared<JournalLogSink>(fallback));
        Logger log("org.tulvo.Tulvo", category);
        log.info("startTunnel (%{public}s) for %s", "1.2.3", "host.example");
        log.fault("completion handler called twice");

        nlohmann::json info, fault;
        // Records become readable some time after they are sent, so the query is repeated until
        // both are found or 20 seconds have passed.
        bool found = pollUntil(std::chrono::seconds(20), [&] {
            // Lines that are not JSON (its messages on standard error) are passed over below.
            const std::string out =
                runCommand({"journalctl", "--no-pager", "-o", "json", "CATEGORY=" + category}).output;
            // Cleared each round, so both entries come from the same query.
            info = fault = nullptr;
            std::size_t start = 0;
            while (start < out.size()) {
                std::size_t end = out.find('\n', start);
                if (end == std::string::npos) end = out.size();
                // With exceptions turned off, a bad line yields a discarded value, which is not an
                // object.
                auto entry = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
                start = end + 1;
                if (!entry.is_object()) continue;
                // The journal's JSON gives the priority as a string. Info maps to syslog 6 and
                // fault to 2, critical.
                if (entry.value("PRIORITY", "") == "6") info = entry;
                if (entry.value("PRIORITY", "") == "2") fault = entry;
            }
            return !info.is_null() && !fault.is_null();
        });
        if (journald) journald->stop();
        int failures = 0;
        // Test macros would record failures only in the child process, so each one is printed for
        // the parent to show and counted towards exit status 1.
        auto expect = [&](bool ok, const std::string& what) {
            if (!ok) {
                std::fprintf(stderr, "child: %s\n", what.c_str());
                ++failures;
            }
        };
        expect(found, "the records did not appear in the journal");
        expect(!fallback->used, "the fallback sink was used");
        // Without this guard an entry could still be null, and value() throws on anything but an
        // object.
        if (found) {
            expect(info.value("MESSAGE", "") == "startTunnel (1.2.3) for <private>",
                   "info message: " + info.dump());
            expect(info.value("SUBSYSTEM", "") == "org.tulvo.Tulvo", "subsystem: " + info.dump());
            expect(info.value("CATEGORY", "") == category, "category: " + info.dump());
            expect(!info.value("SYSLOG_IDENTIFIER", "").empty(), "identifier: " + info.dump());
            // Matched as a substring, since the leading path depends on how the build names the
            // source.
            expect(info.value("CODE_FILE", "").find("JournalTest.cpp") != std::string::npos,
                   "code file: " + info.dump());
            expect(fault.value("MESSAGE", "") == "completion handler called twice", "fault: " + fault.dump());
        }
        return failures == 0 ? 0 : 1;
    });
    if (child.exitCode == kSkip)
        GTEST_SKIP() << "no journal is running and none could be started: " << child.output;
    EXPECT_EQ(child.exitCode, 0) << child.output;
}

}  // namespace
}  // namespace tulvo::platform
