// The user defaults' file: the user's alone, from the first write on and after an earlier version
// left it open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <fstream>
#include <functional>

#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "Tulvo/backend/testing/TestApp.hpp"

namespace tulvo::backend {
namespace {

// lstat looks at the path itself, not at a link's target. The mask drops the file type: a regular
// file's mode 0100600 becomes 0600. A missing path gives 0, which matches neither expected mode,
// so the test fails.
unsigned permissions(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(UserDefaults, TheFileIsTheUsersAloneInAFolderThatIsToo) {
    testing::ensureApplication();
    QTemporaryDir dir;
    const QString original = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // Holds for the whole process and for settings opened afterwards, so it comes before the first
    // standardUserDefaults() and is put back at the end.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path() + "/config");
    const std::string folder = dir.path().toStdString() + "/config/org.tulvo.Tulvo";
    const std::string file = folder + "/Tulvo.ini";
    const struct {
        const char* what;
        std::function<void()> arrange;
        // What showInDock must read as afterwards; a key that was never written reads as false.
        bool earlierValue;
    } cases[] = {
        {"the first start", [] {}, false},
        {"an earlier version's open file and folder",
         [&] {
             // The modes are set with chmod because the umask would otherwise affect them. Both
             // let others read, so the 0700 and 0600 expected below can't be left over from the
             // set-up.
             QDir().mkpath(QString::fromStdString(folder));
             ::chmod(folder.c_str(), 0755);
             std::ofstream(file) << "[General]\nshowInDock=true\n";
             ::chmod(file.c_str(), 0644);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the second case would find the folder and values of the first.
        QDir(dir.path() + "/config").removeRecursively();
        c.arrange();
        {
            const std::shared_ptr<QSettings> defaults = standardUserDefaults();
            EXPECT_EQ(defaults->fileName().toStdString(), file);
            defaults->setValue("trusted", QStringList{"Home Wi-Fi"});
            // Writes at once; QSettings would otherwise put it off to the event loop or its
            // destruction.
            defaults->sync();
            EXPECT_EQ(defaults->status(), QSettings::NoError);
            // A rewrite keeps the file closed to others.
            defaults->setValue("trusted", QStringList{"Office Wi-Fi"});
            defaults->sync();
        }
        EXPECT_EQ(permissions(file), 0600u);
        EXPECT_EQ(permissions(folder), 0700u);
        const std::shared_ptr<QSettings> again = standardUserDefaults();
        // The last write must have reached the file, and a value from before it must have survived
        // the tightening and both writes.
        EXPECT_EQ(again->value("trusted").toStringList(), QStringList{"Office Wi-Fi"});
        EXPECT_EQ(again->value("showInDock").toBool(), c.earlierValue);
    }
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, original);
}

}  // namespace
}  // namespace tulvo::backend
