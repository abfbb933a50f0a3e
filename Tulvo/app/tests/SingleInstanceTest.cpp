// One running app per user, between processes: a later start hands its files (or a reopen) to the
// running app and ends; once the running app has gone, even killed, the next start runs as the
// app.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "Tulvo/app/SingleInstance.hpp"

namespace tulvo {
namespace {

using ::testing::ElementsAre;

void ensureApplication() {
    static int argc = 1;
    static char name[] = "tulvo-instance-tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's exit routines would run after other statics of the process are gone.
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    SingleInstanceTest() { ensureApplication(); }
    void TearDown() override {
        if (holder_.state() != QProcess::NotRunning) {
            holder_.kill();
            holder_.waitForFinished(10000);
        }
    }

    // Runs the probe to its end while this process keeps answering; its exit code.
    int runProbe(const QStringList& arguments, const QString& workingDirectory = QString()) {
        QProcess probe;
        probe.setProgram(QStringLiteral(TULVO_INSTANCE_PROBE));
        probe.setArguments(QStringList{runtime_.path()} + arguments);
        if (!workingDirectory.isEmpty()) probe.setWorkingDirectory(workingDirectory);
        probe.start();
        if (!probe.waitForStarted(10000)) return -1;
        QDeadlineTimer deadline(30000);
        while (probe.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            probe.waitForFinished(10);
        }
        if (probe.state() != QProcess::NotRunning) {
            probe.kill();
            probe.waitForFinished(10000);
            ADD_FAILURE() << "the probe never ended";
            return -1;
        }
        stderr_ = probe.readAllStandardError().toStdString();
        return probe.exitStatus() == QProcess::NormalExit ? probe.exitCode() : -1;
    }

    // Until the condition holds, answering as it goes, under a generous deadline.
    static bool until(const std::function<bool()>& condition) {
        QDeadlineTimer deadline(30000);
        while (!condition()) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    QTemporaryDir runtime_;
    QTemporaryDir files_;
    QProcess holder_;
    std::string stderr_;
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsFilesOrAReopenToTheRunningAppAndEnds) {
    SingleInstance running(runtime_.path().toStdString());
    ASSERT_EQ(running.claim(), SingleInstance::Role::first) << running.error();
    std::vector<instance::Request> received;
    QObject::connect(&running, &SingleInstance::requestReceived,
                     [&](const instance::Request& request) { received.push_back(request); });

    // Files named relative to where the later start ran, as the file manager or a terminal gives them.
    EXPECT_EQ(runProbe({QStringLiteral("hand"), QStringLiteral("office.conf"),
                        QStringLiteral("/etc/tulvo/lab.conf")},
                       files_.path()),
              0)
        << stderr_;
    // Without files it asks for the dashboard.
    EXPECT_EQ(runProbe({QStringLiteral("hand")}), 0) << stderr_;
    ASSERT_TRUE(until([&] { return received.size() == 2; }));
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
    holder_.setProgram(QStringLiteral(TULVO_INSTANCE_PROBE));
    holder_.setArguments({runtime_.path(), QStringLiteral("hold")});
    holder_.start();
    ASSERT_TRUE(holder_.waitForStarted(10000));
    ASSERT_TRUE(until([&] { return holder_.canReadLine() || holder_.state() == QProcess::NotRunning; }));
    ASSERT_EQ(holder_.readLine().trimmed(), "first");
    // While it runs this process is a later start.
    {
        SingleInstance later(runtime_.path().toStdString());
        EXPECT_EQ(later.claim(), SingleInstance::Role::second);
    }
    holder_.kill();
    ASSERT_TRUE(holder_.waitForFinished(10000));

    SingleInstance next(runtime_.path().toStdString());
    ASSERT_EQ(next.claim(), SingleInstance::Role::first) << next.error();
    bool reopened = false;
    QObject::connect(&next, &SingleInstance::requestReceived,
                     [&](const instance::Request& request) { reopened = request.urls.empty(); });
    EXPECT_EQ(runProbe({QStringLiteral("hand")}), 0) << stderr_;
    EXPECT_TRUE(until([&] { return reopened; }));
}

}  // namespace
}  // namespace tulvo
