// The command-line tool's link on real files in a temporary folder: which tools may be linked,
// how a link is made or replaced, and the terminal command offered when the app cannot or may not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <iostream>

#include "Tulvo/menubar/core/ToolLink.hpp"
#include "Tulvo/menubar/testing/ToolScratch.hpp"
#include "tests/support/process.hpp"

namespace tulvo::menubar::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Outcome = ToolInstallResult::Outcome;

class ToolLinkTest : public ::testing::Test {
  protected:
    // Trust depends on the folders above a tool as well, and each tool made under dir has dir's
    // own path above it. The tests that expect a trusted tool therefore rely on that path too.
    void SetUp() override { dir.requireTrusted(me); }

    // In the test's folder, unless absolute.
    std::string path(const std::string& relative) const {
        // Lets tool() take a finished path, such as a link's place or a file in another temporary
        // folder. The check for empty comes first because front() on an empty string is undefined.
        if (!relative.empty() && relative.front() == '/') return relative;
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
        // The mode is set after the file exists because the umask trims the permissions of a new
        // file but not those given to chmod; 0775 would otherwise often end up as 0755.
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    }

    // Sorted because a directory iterator gives no fixed order. Names starting with a dot are
    // listed too, so a leftover temporary link would show up.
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
        // "$@" in quotes keeps each argument whole, spaces included, and exec makes the command's
        // exit status that of sudo.
        sudo.write("#!/bin/sh\nexec \"$@\"\n");
        sudo.close();
        ::chmod((bin + "/sudo").c_str(), 0755);
        const std::string searchPath = bin + ":/usr/bin:/bin";
        testsupport::ChildOptions options;
        options.environment = {"PATH=" + searchPath};
        const testsupport::CommandResult ran = testsupport::runCommand({"/bin/sh", "-c", command}, options);
        if (!ran.ok()) std::cerr << command << ":\n" << ran.output;
        return ran.exitCode;
    }

    // A file that cannot be opened reads as empty. The callers compare with text that is not
    // empty, so a missing file still fails them.
    std::string contentsOf(const std::string& file) const {
        QFile in(QString::fromStdString(file));
        return in.open(QIODevice::ReadOnly) ? in.readAll().toStdString() : std::string();
    }

    // The effective user, because that is who owns the files the tests create.
    const uid_t me = ::geteuid();
    testing::ToolScratch dir;
};

// Each refused file differs from an accepted one in a single respect where possible, so that a
// failure points to one rule: 0775 adds writing for the group, 0757 writing for others, and 0644
// takes away execution.
TEST_F(ToolLinkTest, OnlyARegularExecutableThatNoOneElseCanChangeIsTrusted) {
    const std::string plain = tool("prefix/libexec/tulvo/tulvo", 0755);
    const std::string ownerOnly = tool("a/tulvo", 0700);
    const std::string groupWritable = tool("b/tulvo", 0775);
    const std::string worldWritable = tool("c/tulvo", 0757);
    const std::string notExecutable = tool("d/tulvo", 0644);
    // The link leads to a tool that is itself accepted, so what is refused here is the link.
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
    // The first trusted candidate wins: the missing path and the group-writable file are passed
    // over, and plain is taken before ownerOnly, which would be accepted too.
    EXPECT_EQ(findTool({path("g/tulvo"), groupWritable, plain, ownerOnly}, me), plain);
    // With no trusted candidate there is no result, rather than the least bad one.
    EXPECT_EQ(findTool({groupWritable, notExecutable}, me), std::nullopt);
}

TEST_F(ToolLinkTest, EveryFolderOnTheToolsPathMustBeOnlyTheOwnersToChange) {
    // Whoever may write a folder on the path can swap the tool after it was linked, and root
    // would run theirs.
    const std::string groupFolder = tool("group/libexec/tulvo/tulvo");
    ::chmod(path("group/libexec").c_str(), 0775);
    // The opened folder is three levels above the tool, so looking at the tool's direct parent
    // would not be enough. The sticky bit in 01777 does not make the folder acceptable.
    const std::string openFolder = tool("open/libexec/tulvo/tulvo");
    ::chmod(path("open").c_str(), 01777);
    const std::string viaFolderLink = path("linked/tulvo/tulvo");
    tool("real/tulvo/tulvo");
    fs::create_directories(path("linked"));
    // The target is the same tool that passes as real/tulvo/tulvo; only the way to it differs.
    fs::create_symlink(path("real/tulvo"), path("linked/tulvo"));
    // The folder Qt creates is private to its owner, so the refusal has to come from the one above
    // it. The object must outlive the checks, since its destructor deletes the folder.
    QTemporaryDir systemTemporary;  // in the system's temporary folder, which anyone may write
    const std::string inTemporary = systemTemporary.filePath(QStringLiteral("tulvo")).toStdString();
    tool(inTemporary);

    // The relative path goes to isTrustedTool as it stands, without path(), although it names a
    // tool that passes when given in full.
    const struct {
        const char* what;
        std::string path;
        bool trusted;
    } cases[] = {
        {"in folders only the owner may write", path("real/tulvo/tulvo"), true},
        {"in a folder its group may write", groupFolder, false},
        {"under a folder anyone may write, sticky or not", openFolder, false},
        {"through a symbolic link to a folder", viaFolderLink, false},
        {"in the system's temporary folder", inTemporary, false},
        {"at a relative path", "real/tulvo/tulvo", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isTrustedTool(c.path, me), c.trusted) << c.what;
    // The folder bin was not made in this test, yet the outcome is refused and not needsCommand:
    // trust is settled before the link's place matters.
    EXPECT_EQ(installToolLink(groupFolder, path("bin/tulvo"), me).outcome, Outcome::refused);

    // Giving a folder to another user takes root, so this part is left out for other users. The
    // tool itself still belongs to root, which leaves the folder as the reason for the refusal.
    if (me == 0) {
        // A folder of another user on the way.
        const std::string theirs = tool("theirs/libexec/tulvo/tulvo");
        ASSERT_EQ(::chown(path("theirs/libexec").c_str(), 4242, 4242), 0);
        EXPECT_FALSE(isTrustedTool(theirs, me));
    }
}

// Works on the text of the path, so no such files need to exist. A slash at the end of the prefix
// is not doubled: "/opt/tulvo/" and "/" both give a single one before libexec.
TEST_F(ToolLinkTest, TheToolLivesInTheLibexecFolderOfItsPrefix) {
    EXPECT_EQ(toolPathInPrefix("/usr"), "/usr/libexec/tulvo/tulvo");
    EXPECT_EQ(toolPathInPrefix("/opt/tulvo/"), "/opt/tulvo/libexec/tulvo/tulvo");
    EXPECT_EQ(toolPathInPrefix("/"), "/libexec/tulvo/tulvo");
    EXPECT_EQ(defaultToolLinkPath(), "/usr/local/bin/tulvo");
}

// Tries an empty place, a link to another copy and an ordinary executable. The same link counts
// for other and not for ours, so the target decides and not the mere presence of a link.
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

// Goes through the three places the app may write to by itself: an empty one, a link to another
// copy, and its own link. On success there is no command to offer.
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

// A refusal carries no command, because running it with sudo would put the untrusted tool on the
// search path by another route.
TEST_F(ToolLinkTest, AToolThatSomeoneElseCouldChangeIsNeitherLinkedNorOffered) {
    const std::string groupWritable = tool("prefix/libexec/tulvo/tulvo", 0775);
    fs::create_directories(path("bin"));
    EXPECT_EQ(installToolLink(groupWritable, path("bin/tulvo"), me),
              (ToolInstallResult{Outcome::refused, std::nullopt}));
    ::chmod(groupWritable.c_str(), 0755);
    // The mode is now fine, so the different owner is what leads to the refusal.
    EXPECT_EQ(installToolLink(groupWritable, path("bin/tulvo"), me + 1).outcome, Outcome::refused);
    EXPECT_TRUE(entriesIn(path("bin")).empty());
}

// The app does not create the missing folder itself but returns a command that does. Both bin and
// bin/local are missing here, which mkdir -p copes with in one step.
TEST_F(ToolLinkTest, WhenTheAppCannotLinkTheOfferedCommandDoes) {
    const std::string ours = tool("prefix/libexec/tulvo/tulvo");
    // The folder does not exist yet.
    const std::string folder = path("bin/local");
    const std::string link = folder + "/tulvo";
    const ToolInstallResult result = installToolLink(ours, link, me);
    ASSERT_EQ(result.outcome, Outcome::needsCommand);
    ASSERT_TRUE(result.command);
    EXPECT_THAT(*result.command, ::testing::StartsWith("sudo mkdir -p " + folder + " && "));
    EXPECT_FALSE(isToolLinked(link, ours));
    EXPECT_EQ(runAsUserWould(*result.command), 0) << *result.command;
    EXPECT_TRUE(isToolLinked(link, ours));
    EXPECT_EQ(entriesIn(folder), std::vector<std::string>{"tulvo"});
}

TEST_F(ToolLinkTest, AFileInTheLinksPlaceIsLeftAloneByTheAppAndByItsCommand) {
    // Someone else's file (an older copy installed by hand) where the link goes.
    const std::string ours = tool("prefix/libexec/tulvo/tulvo");
    fs::create_directories(path("bin"));
    const std::string link = path("bin/tulvo");
    QFile theirs(QString::fromStdString(link));
    ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
    theirs.write("#!/bin/sh\necho theirs\n");
    theirs.close();

    // The outcome is occupied, and a command still comes with it, for use once the file has been
    // moved away.
    const ToolInstallResult result = installToolLink(ours, link, me);
    ASSERT_EQ(result.outcome, Outcome::occupied);
    ASSERT_TRUE(result.command);
    EXPECT_EQ(contentsOf(link), "#!/bin/sh\necho theirs\n");
    // The command fails while the file is there, and leaves it as it is.
    EXPECT_NE(runAsUserWould(*result.command), 0) << *result.command;
    EXPECT_EQ(contentsOf(link), "#!/bin/sh\necho theirs\n");
    EXPECT_FALSE(isToolLinked(link, ours));
    // Moved away, the same command makes the link.
    fs::rename(link, path("bin/tulvo.old"));
    // The text returned earlier is run again, so it must not depend on what was there when it was
    // built.
    EXPECT_EQ(runAsUserWould(*result.command), 0) << *result.command;
    EXPECT_TRUE(isToolLinked(link, ours));
}

// The command tests the place when it runs, so the outcome depends on what prepare left there. The
// first three states end with a link to ours; a file or folder makes the command fail and stays
// put.
TEST_F(ToolLinkTest, TheCommandReplacesOnlyALinkWhateverIsThereWhenItRuns) {
    // Offered over a link the app could not replace, and run later, when the place may hold
    // something else.
    const std::string ours = tool("prefix/libexec/tulvo/tulvo");
    const std::string other = tool("elsewhere/libexec/tulvo/tulvo");
    const struct {
        const char* what;
        std::function<void(const std::string& link)> prepare;
        bool links;
    } cases[] = {
        {"a link to another copy", [&](const std::string& link) { fs::create_symlink(other, link); }, true},
        {"a dangling link", [&](const std::string& link) { fs::create_symlink(path("gone"), link); }, true},
        {"nothing", [](const std::string&) {}, true},
        {"a file", [&](const std::string& link) { tool(link); }, false},
        {"a folder", [](const std::string& link) { fs::create_directories(link); }, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        // A new folder for each round, run1, run2 and so on, so that a link from one case cannot
        // affect the next.
        const std::string folder = path("run" + std::to_string(++round));
        const std::string link = folder + "/tulvo";
        fs::create_directories(folder);
        c.prepare(link);
        // symlink_status looks at the link itself, so a dangling one is seen as a link and not as
        // missing.
        const auto before = fs::symlink_status(link).type();
        EXPECT_EQ(runAsUserWould(toolLinkCommand(ours, link, /*replacesLink=*/true)) == 0, c.links) << c.what;
        EXPECT_EQ(isToolLinked(link, ours), c.links) << c.what;
        if (!c.links) {
            EXPECT_EQ(fs::symlink_status(link).type(), before) << c.what;
            // Without -T, ln would put the link inside an existing folder and report success, so
            // the folder must also still be empty.
            if (before == fs::file_type::directory) {
                EXPECT_TRUE(fs::is_empty(link)) << c.what;
            }
        }
    }
}

TEST_F(ToolLinkTest, TheCommandQuotesTheToolsPath) {
    EXPECT_EQ(toolLinkCommand("/usr/libexec/tulvo/tulvo", "/usr/local/bin/tulvo"),
              "sudo mkdir -p /usr/local/bin && sudo ln -sT '/usr/libexec/tulvo/tulvo' /usr/local/bin/tulvo");
    // The -L test is true for a dangling link as well. If there is no link, the `if` without a
    // taken branch exits with 0, so the && after fi still goes on to ln.
    EXPECT_EQ(
        toolLinkCommand("/usr/libexec/tulvo/tulvo", "/usr/local/bin/tulvo", true),
        "sudo mkdir -p /usr/local/bin && if [ -L /usr/local/bin/tulvo ]; then sudo rm /usr/local/bin/tulvo; "
        "fi && sudo ln -sT '/usr/libexec/tulvo/tulvo' /usr/local/bin/tulvo");
    // Inside single quotes a quote cannot be escaped, so the string is closed, \' is added and it
    // is opened again: Sam's becomes Sam'\''s.
    EXPECT_EQ(toolLinkCommand("/home/sam/Sam's Apps/libexec/tulvo/tulvo", "/usr/local/bin/tulvo"),
              "sudo mkdir -p /usr/local/bin && sudo ln -sT '/home/sam/Sam'\\''s Apps/libexec/tulvo/tulvo' "
              "/usr/local/bin/tulvo");
    EXPECT_THAT(toolLinkCommand("/opt/t/tulvo", "/usr/local/bin/tulvo"), Not(HasSubstr("rm ")));
    // With -f, ln would remove an ordinary file in its way; leaving it out keeps the replacement
    // to links, which rm has already dealt with.
    EXPECT_THAT(toolLinkCommand("/opt/t/tulvo", "/usr/local/bin/tulvo", true), Not(HasSubstr(" -f")));
    // An empty text still needs a pair of quotes, or the shell would drop the argument altogether.
    EXPECT_EQ(shellQuoted(""), "''");
    EXPECT_EQ(shellQuoted("a'b'"), "'a'\\''b'\\'''");

    // A path with a quote, a space and a dollar sign reaches the link as it is.
    const std::string odd = tool("Sam's $HOME apps/libexec/tulvo/tulvo");
    fs::create_directories(path("bin"));
    // Runs the quoted path through a real shell: if $HOME were expanded or the space split the
    // path, the link would not point at odd.
    EXPECT_EQ(runAsUserWould(toolLinkCommand(odd, path("bin/tulvo"))), 0);
    EXPECT_TRUE(isToolLinked(path("bin/tulvo"), odd));
}

}  // namespace
}  // namespace tulvo::menubar::core
