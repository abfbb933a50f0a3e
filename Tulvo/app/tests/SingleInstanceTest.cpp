// One running app per user, between processes: a later start hands its files (or a reopen) to the
// running app and ends; once the running app has gone, even killed, the next start runs as the
// app.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QTemporaryDir>
#include <csignal>

#include "Tulvo/app/SingleInstance.hpp"
#include "tests/support/process.hpp"
#include "tests/support/qt/application.hpp"
#include "tests/support/qt/wait.hpp"

namespace tulvo::app {
namespace {

using ::testing::ElementsAre;

class SingleInstanceTest : public ::testing::Test {
  protected:
    SingleInstanceTest() { testsupport::qt::ensureApplication(); }

    // Runs the probe to its end while this process keeps answering; its exit code.
    int runProbe(const QStringList& arguments, const QString& workingDirectory = QString()) {
        std::vector<std::string> argv{TULVO_INSTANCE_PROBE, runtime_.path().toStdString()};
        for (const QString& argument : arguments) argv.push_back(argument.toStdString());
        testsupport::ChildOptions options;
        options.workingDirectory = workingDirectory.toStdString();
        testsupport::ChildProcess probe(argv, options);
        const bool ended = testsupport::qt::waitUntil([&] { return !probe.running(); });
        probeOutput_ = probe.output();
        if (!ended) {
            ADD_FAILURE() << "the probe never ended";
            return -1;
        }
        const int status = probe.wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    QTemporaryDir runtime_;
    QTemporaryDir files_;
    std::string probeOutput_;
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsFilesOrAReopenToTheRunningAppAndEnds) {
    SingleInstance running(runtime_.path().toStdString());
    ASSERT_EQ(running.claim(), SingleInstance::Role::first) << running.error();
    std::vector<core::Request> received;
    QObject::connect(&running, &SingleInstance::requestReceived,
                     [&](const core::Request& request) { received.push_back(request); });

    // Files named relative to where the later start ran, as the file manager or a terminal gives them.
    EXPECT_EQ(runProbe({QStringLiteral("hand"), QStringLiteral("office.conf"),
                        QStringLiteral("/etc/tulvo/lab.conf")},
                       files_.path()),
              0)
        << probeOutput_;
    // Without files it asks for the dashboard.
    EXPECT_EQ(runProbe({QStringLiteral("hand")}), 0) << probeOutput_;
    ASSERT_TRUE(testsupport::qt::waitUntil([&] { return received.size() == 2; }));
    EXPECT_THAT(received[0].urls,
                ElementsAre(QUrl::fromLocalFile(files_.filePath(QStringLiteral("office.conf"))),
                            QUrl::fromLocalFile(QStringLiteral("/etc/tulvo/lab.conf"))));
    EXPECT_TRUE(received[1].urls.empty());
}

TEST_F(SingleInstanceTest, OnceTheRunningAppHasGoneTheNextStartIsTheApp) {
    {
        SingleInstance running(runtime_.path().toStdString());
        ASSERT_EQ(running.claim(), SingleInstance::Role::first);
    }
    EXPECT_EQ(runProbe({QStringLiteral("hand")}), 3) << "a start after a clean end runs as the app";

    // An app that was killed leaves its lock and socket behind; neither holds the next start.
    testsupport::ChildProcess holder({TULVO_INSTANCE_PROBE, runtime_.path().toStdString(), "hold"});
    ASSERT_TRUE(testsupport::qt::waitUntil(
        [&] { return holder.output().find("first\n") != std::string::npos || !holder.running(); }));
    ASSERT_TRUE(holder.running()) << holder.output();
    // While it runs this process is a later start.
    {
        SingleInstance later(runtime_.path().toStdString());
        EXPECT_EQ(later.claim(), SingleInstance::Role::second);
    }
    ::kill(holder.pid(), SIGKILL);
    holder.wait();

    SingleInstance next(runtime_.path().toStdString());
    ASSERT_EQ(next.claim(), SingleInstance::Role::first) << next.error();
    bool reopened = false;
    QObject::connect(&next, &SingleInstance::requestReceived,
                     [&](const core::Request& request) { reopened = request.urls.empty(); });
    EXPECT_EQ(runProbe({QStringLiteral("hand")}), 0) << probeOutput_;
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return reopened; }));
}

}  // namespace
}  // namespace tulvo::app
