#pragma once
// Where the tool link's tests make their tools: a folder in the build tree. The link trusts a tool
// only in folders that no one but root (or, in the tests, this user) may write, from / down, which
// the system's temporary folder is not.

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>

#include "Tulvo/ToolLink.hpp"

namespace tulvo::testing {

// A fresh folder for tools; the test is skipped, naming the folder, when the build tree's own
// folders are open to others' writes.
class ToolScratch {
  public:
    ToolScratch() : dir_(QStringLiteral(TULVO_TOOL_SCRATCH "/tool-scratch-XXXXXX")) {}

    // In SetUp: whether the tools made here can be trusted at all.
    void requireTrusted(uid_t owner) const {
        ASSERT_TRUE(dir_.isValid()) << TULVO_TOOL_SCRATCH;
        if (!foldersOnlyOwnerMayChange(dir_.filePath(QStringLiteral("probe")).toStdString(), owner))
            GTEST_SKIP() << "a folder on the path of " << TULVO_TOOL_SCRATCH
                         << " may be written by others, so no tool in it is trusted";
    }
    QString filePath(const QString& relative) const { return dir_.filePath(relative); }
    QString path() const { return dir_.path(); }

  private:
    QTemporaryDir dir_;
};

}  // namespace tulvo::testing
