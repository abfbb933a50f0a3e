// The command-line tool's link on real files in a temporary folder: which tools may be linked,
// how a link is made or replaced, and the terminal command offered when the app cannot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>

#include "Tulvo/ToolLink.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Outcome = ToolInstallResult::Outcome;

class ToolLinkTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    std::string path(const std::string& relative) const {
        return dir.filePath(QString::fromStdString(relative)).toStdString();
    }

    // An executable file owned by this user with the given permissions.
    std::string tool(const std::string& relative, mode_t mode = 0755) {
        const std::string p = path(relative);
        fs::create_directories(fs::path(p).parent_path());
        QFile file(QString::fromStdString(p));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    }

    std::vector<std::string> entriesIn(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs a terminal command as the user would, with a `sudo` that only runs its arguments.
    int runAsUserWould(const std::string& command) {
        const std::string bin = path("fakebin");
        fs::create_directories(bin);
        QFile sudo(QString::fromStdString(bin + "/sudo"));
        EXPECT_TRUE(sudo.open(QIODevice::WriteOnly));
        sudo.write("#!/bin/sh\nexec \"$@\"\n");
        sudo.close();
        ::chmod((bin + "/sudo").c_str(), 0755);
        const std::string searchPath = bin + ":/usr/bin:/bin";
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("PATH", searchPath.c_str(), 1);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const uid_t me = ::geteuid();
    QTemporaryDir dir;
};

TEST_F(ToolLinkTest, OnlyARegularExecutableThatNoOneElseCanChangeIsTrusted) {
    const std::string plain = tool("prefix/libexec/tulvo/tulvo", 0755);
    const std::string ownerOnly = tool("a/tulvo", 0700);
    const std::string groupWritable = tool("b/tulvo", 0775);
    const std::string worldWritable = tool("c/tulvo", 0757);
    const std::string notExecutable = tool("d/tulvo", 0644);
    const std::string viaLink = path("e/tulvo");
    fs::create_directories(path("e"));
    fs::create_symlink(plain, viaLink);
    fs::create_directories(path("f/tulvo"));

    const struct {
        const char* what;
        std::string path;
        uid_t owner;
        bool trusted;
    } cases[] = {
        {"owned by the trusted user, mode 0755", plain, me, true},
        {"mode 0700", ownerOnly, me, true},
        {"owned by someone else", plain, me + 1, false},
        {"writable by its group", groupWritable, me, false},
        {"writable by anyone", worldWritable, me, false},
        {"not executable", notExecutable, me, false},
        {"a symbolic link to a trusted tool", viaLink, me, false},
        {"a folder", path("f/tulvo"), me, false},
        {"nothing there", path("g/tulvo"), me, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isTrustedTool(c.path, c.owner), c.trusted) << c.what;
    }
    EXPECT_EQ(findTool({path("g/tulvo"), groupWritable, plain, ownerOnly}, me), plain);
    EXPECT_EQ(findTool({groupWritable, notExecutable}, me), std::nullopt);
}

TEST_F(ToolLinkTest, TheToolLivesInTheLibexecFolderOfItsPrefix) {
    EXPECT_EQ(toolPathInPrefix("/usr"), "/usr/libexec/tulvo/tulvo");
    EXPECT_EQ(toolPathInPrefix("/opt/tulvo/"), "/opt/tulvo/libexec/tulvo/tulvo");
    EXPECT_EQ(toolPathInPrefix("/"), "/libexec/tulvo/tulvo");
    EXPECT_EQ(defaultToolLinkPath(), "/usr/local/bin/tulvo");
}

TEST_F(ToolLinkTest, ALinkCountsAsInstalledOnlyWhenItPointsAtThisCopy) {
    const std::string ours = tool("prefix/libexec/tulvo/tulvo");
    const std::string other = tool("elsewhere/libexec/tulvo/tulvo");
    fs::create_directories(path("bin"));
    EXPECT_FALSE(isToolLinked(path("bin/tulvo"), ours));
    fs::create_symlink(other, path("bin/tulvo"));
    EXPECT_FALSE(isToolLinked(path("bin/tulvo"), ours));
    EXPECT_TRUE(isToolLinked(path("bin/tulvo"), other));
    tool("bin/plain");
    EXPECT_FALSE(isToolLinked(path("bin/plain"), ours));
}

TEST_F(ToolLinkTest, AnInstallLinksTheToolAndReplacesALinkToAnotherCopy) {
    const std::string ours = tool("prefix/libexec/tulvo/tulvo");
    const std::string other = tool("elsewhere/libexec/tulvo/tulvo");
    fs::create_directories(path("bin"));
    const std::string link = path("bin/tulvo");

    EXPECT_EQ(installToolLink(ours, link, me), (ToolInstallResult{Outcome::linked, std::nullopt}));
    EXPECT_TRUE(isToolLinked(link, ours));

    fs::remove(link);
    fs::create_symlink(other, link);
    EXPECT_EQ(installToolLink(ours, link, me).outcome, Outcome::linked);
    EXPECT_TRUE(isToolLinked(link, ours));
    // The new link was renamed over the old one: nothing is left beside it.
    EXPECT_EQ(entriesIn(path("bin")), std::vector<std::string>{"tulvo"});

    // Again over its own link (Reinstall).
    EXPECT_EQ(installToolLink(ours, link, me).outcome, Outcome::linked);
    EXPECT_TRUE(isToolLinked(link, ours));
}

TEST_F(ToolLinkTest, AToolThatSomeoneElseCouldChangeIsNeitherLinkedNorOffered) {
    const std::string groupWritable = tool("prefix/libexec/tulvo/tulvo", 0775);
    fs::create_directories(path("bin"));
    EXPECT_EQ(installToolLink(groupWritable, path("bin/tulvo"), me),
              (ToolInstallResult{Outcome::refused, std::nullopt}));
    ::chmod(groupWritable.c_str(), 0755);
    EXPECT_EQ(installToolLink(groupWritable, path("bin/tulvo"), me + 1).outcome, Outcome::refused);
    EXPECT_TRUE(entriesIn(path("bin")).empty());
}

TEST_F(ToolLinkTest, WhenTheAppCannotLinkTheOfferedCommandDoes) {
    const std::string ours = tool("prefix/libexec/tulvo/tulvo");
    const struct {
        const char* what;
        std::function<void(const std::string& folder)> prepare;
    } cases[] = {
        // The folder does not exist yet.
        {"a missing folder", [](const std::string&) {}},
        // Someone else's file (an older copy installed by hand) is left alone by the app.
        {"a file in the way",
         [this](const std::string& folder) {
             fs::create_directories(folder);
             tool(fs::relative(folder + "/tulvo", dir.path().toStdString()).string());
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string folder = path("bin" + std::to_string(++round) + "/local");
        const std::string link = folder + "/tulvo";
        c.prepare(folder);
        const ToolInstallResult result = installToolLink(ours, link, me);
        ASSERT_EQ(result.outcome, Outcome::needsCommand) << c.what;
        ASSERT_TRUE(result.command) << c.what;
        EXPECT_THAT(*result.command, ::testing::StartsWith("sudo mkdir -p " + folder + " && ")) << c.what;
        EXPECT_FALSE(isToolLinked(link, ours)) << c.what;
        EXPECT_EQ(runAsUserWould(*result.command), 0) << c.what << ": " << *result.command;
        EXPECT_TRUE(isToolLinked(link, ours)) << c.what;
        EXPECT_EQ(entriesIn(folder), std::vector<std::string>{"tulvo"}) << c.what;
    }
}

TEST_F(ToolLinkTest, TheCommandQuotesTheToolsPath) {
    EXPECT_EQ(toolLinkCommand("/usr/libexec/tulvo/tulvo", "/usr/local/bin/tulvo"),
              "sudo mkdir -p /usr/local/bin && sudo ln -sfT '/usr/libexec/tulvo/tulvo' /usr/local/bin/tulvo");
    EXPECT_EQ(toolLinkCommand("/home/sam/Sam's Apps/libexec/tulvo/tulvo", "/usr/local/bin/tulvo"),
              "sudo mkdir -p /usr/local/bin && sudo ln -sfT '/home/sam/Sam'\\''s Apps/libexec/tulvo/tulvo' "
              "/usr/local/bin/tulvo");
    EXPECT_THAT(toolLinkCommand("/opt/t/tulvo", "/usr/local/bin/tulvo"), Not(HasSubstr("rm ")));
    EXPECT_EQ(shellQuoted(""), "''");
    EXPECT_EQ(shellQuoted("a'b'"), "'a'\\''b'\\'''");

    // A path with a quote, a space and a dollar sign reaches the link as it is.
    const std::string odd = tool("Sam's $HOME apps/libexec/tulvo/tulvo");
    fs::create_directories(path("bin"));
    EXPECT_EQ(runAsUserWould(toolLinkCommand(odd, path("bin/tulvo"))), 0);
    EXPECT_TRUE(isToolLinked(path("bin/tulvo"), odd));
}

}  // namespace
}  // namespace tulvo
