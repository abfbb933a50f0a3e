#pragma once
// What the updater's tests share: a ustar writer that can also write what a good archive never
// holds, a signing key, the release tool, temporary folders, and an updater's surroundings in
// memory.

#include <sodium.h>
#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tulvo/appcore/updater/UpdatePackage.hpp"
#include "Tulvo/appcore/updater/Updater.hpp"
#include "TulvoKit/encoding/Base64.hpp"

namespace tulvo::appcore::updater::testing {

// Writes tar archives entry by entry, as a careless or hostile packer might.
struct TarOptions {
    char type = '0';
    unsigned mode = 0644;
    bool breakChecksum = false;
    std::string magic = std::string(
        "ustar\0"
        "00",
        8);
    std::string prefix;
};

class TarBuilder {
  public:
    using Options = TarOptions;
    TarBuilder& file(const std::string& name, const std::string& contents, Options options = Options());
    TarBuilder& directory(const std::string& name, unsigned mode = 0755);
    // The archive with its two end blocks (or cut after `cutAt` bytes).
    std::vector<std::uint8_t> bytes(bool endBlocks = true) const;

  private:
    std::vector<std::uint8_t> data_;
};

// An Ed25519 key pair for signing test manifests.
struct SigningKey {
    SigningKey();
    Signature sign(std::string_view message) const;
    // Signs the item's manifest.
    void sign(UpdateItem& item) const;
    std::string publicBase64() const { return base64Encode(publicKey); }
    PublicKey publicKey{};
    std::array<std::uint8_t, 64> secretKey{};
};

// A folder under /tmp removed with everything in it when dropped.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);
unsigned permissions(const std::string& path);
// Every path under `root`, relative, sorted.
std::vector<std::string> listTree(const std::string& root);

class MemorySettings final : public SettingsStore {
  public:
    std::optional<std::string> string(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    std::optional<bool> boolean(const std::string& key) const override;
    void setBoolean(const std::string& key, bool value) override;
    std::map<std::string, std::string> strings;
    std::map<std::string, bool> booleans;
};

// Answers from a table of URLs, later, when the test calls deliver().
class TableFetcher final : public Fetcher {
  public:
    void fetch(const std::string& url, std::uint64_t maxBytes, std::function<void(Result)> done) override;
    // Delivers every request made so far (and those they make, in turn); returns how many.
    int deliver();
    std::map<std::string, std::vector<std::uint8_t>> resources;
    std::vector<std::string> requested;

  private:
    std::deque<std::pair<std::function<void(Result)>, Result>> queue_;
};

// Time that only the test moves.
class ManualScheduler final : public Scheduler {
  public:
    std::int64_t now() const override { return seconds; }
    std::shared_ptr<void> after(std::chrono::milliseconds delay, std::function<void()> action) override;
    // Runs the actions that are due after moving the time on.
    void advance(std::chrono::seconds by);
    // Delays of the actions still waiting.
    std::vector<std::chrono::milliseconds> pendingDelays() const;
    std::int64_t seconds = 1772352000;

  private:
    struct Job {
        std::int64_t dueMilliseconds;
        std::chrono::milliseconds delay;
        std::function<void()> action;
        std::weak_ptr<void> token;
    };
    std::int64_t elapsedMilliseconds_ = 0;
    std::vector<Job> jobs_;
};

// Records every question and answers as the test sets.
class RecordingDelegates final : public UpdaterDelegate, public UserDriverDelegate, public UserDriver {
  public:
    std::optional<UpdateError> mayProceed(const UpdateItem& item) override;
    void updateCycleFinished(const std::optional<UpdateError>& error) override;
    bool willInstallOnQuit(const UpdateItem& item, std::function<void()> install) override;
    bool supportsGentleScheduledUpdateReminders() override { return gentleReminders; }
    bool shouldShowScheduledUpdate(const UpdateItem&) override;
    void willShowUpdate(bool driverShows, const UpdateItem& item, const UserUpdateState& state) override;
    void didReceiveUserAttention(const UpdateItem&) override { events.push_back("attention"); }
    void willFinishUpdateSession() override { events.push_back("session finishes"); }
    void showUpdateFound(const UpdateItem& item, const UserUpdateState& state,
                         std::function<void(UpdateChoice)> reply) override;
    void showUpdateNotFound() override { events.push_back("shows not found"); }
    void showUpdaterError(const std::string& message) override {
        events.push_back("shows error: " + message);
    }
    void showInstalling() override { events.push_back("shows installing"); }
    void dismiss() override { events.push_back("dismissed"); }

    std::optional<UpdateError> refusal;
    bool takeInstall = true;
    bool gentleReminders = true;
    bool driverShowsScheduled = false;
    std::vector<std::string> events;
    std::vector<std::optional<UpdateError>> cycles;
    std::function<void()> install;
    std::function<void(UpdateChoice)> reply;
};

// An updater controller for the app's tests: over these settings, a fetcher that answers nothing
// until told, a scheduler on the test's time and a user driver that records what it is shown.
std::unique_ptr<StandardUpdaterController> controllerInMemory(std::shared_ptr<SettingsStore> settings,
                                                              UpdaterDelegate& delegate,
                                                              UserDriverDelegate& ui);

// A signed update (by default 1.2.0, build 7) that installs bin/Tulvo and share/tulvo/readme,
// served from file:///feed.json by a TableFetcher.
struct SignedUpdate {
    explicit SignedUpdate(const SigningKey& key, std::string archiveURL = "file:///updates/Tulvo-1.2.0.tar",
                          std::string version = "1.2.0", std::uint64_t build = 7);
    std::vector<std::uint8_t> archive;
    UpdateItem item;
    std::string feed;
};

// The release tool (packaging/release) as a publisher runs it.
struct ReleaseTool {
    struct Result {
        int exitCode = -1;
        std::string output;  // standard output
        std::string errors;  // standard error
    };
    static Result run(const std::vector<std::string>& arguments);
    // A new signing key in `keyFile`; its public key (base64). Fails the test when the tool does.
    static std::string makeKey(const std::string& keyFile);
    // The feed the tool writes for the archive. Fails the test when the tool does.
    static std::string feed(const std::string& keyFile, const std::string& archive,
                            const std::string& version, std::uint64_t build, const std::string& url);
};

}  // namespace tulvo::appcore::updater::testing
