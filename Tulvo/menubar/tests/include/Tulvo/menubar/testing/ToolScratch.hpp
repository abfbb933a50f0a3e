#pragma once
// Where the tool link's tests make their tools. The link trusts a tool only in folders that no one
// but root (or, in the tests, this user) may write, from / down, which the system's temporary
// folder is not: the first of the build tree, /run (for root) and the user's runtime folder whose
// folders are so.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QString>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Tulvo/menubar/core/ToolLink.hpp"

namespace tulvo::menubar::testing {

class ToolScratch {
  public:
    ToolScratch() {
        std::vector<std::string> bases{TULVO_TOOL_SCRATCH};
        if (::geteuid() == 0) bases.push_back("/run");
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) bases.push_back(runtime);
        for (const std::string& base : bases) {
            if (!core::foldersOnlyOwnerMayChange(base + "/probe", ::geteuid())) continue;
            auto dir = std::make_unique<QTemporaryDir>(QString::fromStdString(base + "/tool-scratch-XXXXXX"));
            if (dir->isValid()) {
                dir_ = std::move(dir);
                break;
            }
        }
    }

    // In SetUp: the test is skipped, naming the places tried, when none of them will do.
    void requireTrusted(uid_t owner) const {
        if (!dir_ || !core::foldersOnlyOwnerMayChange(filePath(QStringLiteral("probe")).toStdString(), owner))
            GTEST_SKIP() << "no folder for trusted tools: a folder on the paths of " TULVO_TOOL_SCRATCH
                            ", /run and $XDG_RUNTIME_DIR may be written by others";
    }
    QString filePath(const QString& relative) const { return dir_ ? dir_->filePath(relative) : relative; }
    QString path() const { return dir_ ? dir_->path() : QString(); }

  private:
    std::unique_ptr<QTemporaryDir> dir_;
};

}  // namespace tulvo::menubar::testing
