/*
 * Builds in memory and under /tmp what an updater test needs: tar archives, signed updates,
 * settings, a fetcher, a clock and delegates that log what they are told. TarBuilder produces
 * archive bytes, SignedUpdate describes and signs them with a SigningKey, and the resulting feed
 * and archive go into a TableFetcher's table. Nothing asynchronous moves by itself: fetch() and
 * after() just store work, which runs inside deliver() and advance() on the caller's thread.
 * RecordingDelegates keeps the callbacks it receives, so a test decides when to answer a prompt or
 * start an install.
 */
#include "Tulvo/appcore/updater/testing/UpdateTestSupport.hpp"

#include "tests/support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tulvo::appcore::updater::testing {

namespace {

// Text longer than the field is cut, and no terminator is written. A shorter text ends in NULs
// because the header starts out zeroed; a name of exactly 100 bytes fills its field without one.
void putField(std::vector<std::uint8_t>& header, std::size_t offset, std::size_t length,
              const std::string& text) {
    std::memcpy(header.data() + offset, text.data(), std::min(length, text.size()));
}

// The width counts one byte for a terminator, so the result is padded to width - 1 digits: 0644
// with width 8 gives "0000644". The do loop runs at least once, which makes zero come out as
// digits too.
std::string octalText(std::uint64_t value, std::size_t width) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
        value >>= 3;
    } while (value);
    while (digits.size() < width - 1) digits.insert(digits.begin(), '0');
    return digits;
}

}  // namespace

TarBuilder& TarBuilder::file(const std::string& name, const std::string& contents, Options options) {
    std::vector<std::uint8_t> header(512, 0);
    putField(header, 0, 100, name);
    putField(header, 100, 8, octalText(options.mode, 8));
    putField(header, 108, 8, octalText(0, 8));
    putField(header, 116, 8, octalText(0, 8));
    // A directory entry has no data blocks after its header, so its size must be 0 or a reader
    // would skip into the next entry.
    putField(header, 124, 12, octalText(options.type == '5' ? 0 : contents.size(), 12));
    putField(header, 136, 12, octalText(1772352000, 12));
    header[156] = static_cast<std::uint8_t>(options.type);
    putField(header, 257, 8, options.magic);
    putField(header, 345, 155, options.prefix);
    // The checksum is taken with its own field read as eight spaces. This has to follow the other
    // fields, since a byte changed after the sum would make the header invalid.
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (auto b : header) sum += b;
    if (options.breakChecksum) sum += 1;
    // Width 7 yields six digits, which is enough: 512 bytes of 255 add up to 130560, or 377000 in
    // octal. The last two bytes of the field keep their spaces.
    putField(header, 148, 8, octalText(sum, 7));
    data_.insert(data_.end(), header.begin(), header.end());
    if (options.type != '5') {
        data_.insert(data_.end(), contents.begin(), contents.end());
        // Fills the last data block with zeros so that the next header starts on a 512-byte
        // boundary. After a first header, 11 bytes of contents make 523, which rounds up to 1024;
        // empty contents add nothing.
        data_.resize((data_.size() + 511) / 512 * 512, 0);
    }
    return *this;
}

TarBuilder& TarBuilder::directory(const std::string& name, unsigned mode) {
    Options options;
    options.type = '5';
    options.mode = mode;
    return file(name, "", options);
}

// Works on a copy, so more entries can be added to the builder afterwards. Without the end blocks
// the archive stops right after its last entry.
std::vector<std::uint8_t> TarBuilder::bytes(bool endBlocks) const {
    std::vector<std::uint8_t> out = data_;
    if (endBlocks) out.resize(out.size() + 1024, 0);
    return out;
}

// Each key is a fresh random pair, so two SigningKeys stand for two different publishers.
// sodium_init() returns 1 when the library is already running, hence only a negative result is a
// failure.
SigningKey::SigningKey() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
    crypto_sign_keypair(publicKey.data(), secretKey.data());
}

// The length output is left null because a detached Ed25519 signature has a fixed size.
Signature SigningKey::sign(std::string_view message) const {
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()),
                         message.size(), secretKey.data());
    return signature;
}

// Call this once the item's other fields are final. A manifest field changed later leaves a
// signature over the old values, which is how a forged item can be made.
void SigningKey::sign(UpdateItem& item) const {
    item.signature = sign(updateManifest(item));
}

TemporaryFolder::TemporaryFolder() {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tulvo-update-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// Errors go to an error_code because a destructor must not throw while a failing test unwinds.
TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // Folders a test made read-only are opened again so that they can be emptied.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator gives a folder before it descends into it, so the mode is repaired in time
        // for the next increment. Links are left out because chmod follows them and would alter a
        // folder elsewhere.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Looks at a link itself and not its target. The result 0 means either that the path can't be read
// or that it has no permission bits.
unsigned permissions(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// Folders are listed along with files. A missing root gives an empty list, so an emptiness check
// holds whether the folder is empty or was not created.
std::vector<std::string> listTree(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        out.push_back(std::filesystem::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> MemorySettings::string(const std::string& key) const {
    auto it = strings.find(key);
    return it == strings.end() ? std::nullopt : std::optional(it->second);
}

void MemorySettings::setString(const std::string& key, const std::string& value) {
    strings[key] = value;
}

std::optional<bool> MemorySettings::boolean(const std::string& key) const {
    auto it = booleans.find(key);
    return it == booleans.end() ? std::nullopt : std::optional(it->second);
}

void MemorySettings::setBoolean(const std::string& key, bool value) {
    booleans[key] = value;
}

// The answer is settled here and merely handed over in deliver(), so changing the table after the
// request doesn't affect it. The URL is recorded even when the request fails, and a resource of
// exactly maxBytes is accepted.
void TableFetcher::fetch(const std::string& url, std::uint64_t maxBytes, std::function<void(Result)> done) {
    requested.push_back(url);
    Result result;
    auto it = resources.find(url);
    if (it == resources.end()) {
        result.error = "not found";
    } else if (it->second.size() > maxBytes) {
        result.error = "too large";
    } else {
        result.data = it->second;
    }
    queue_.emplace_back(std::move(done), std::move(result));
}

int TableFetcher::deliver() {
    int count = 0;
    while (!queue_.empty()) {
        auto [done, result] = std::move(queue_.front());
        // The entry leaves the queue before its callback runs, because the callback may fetch
        // again and append to this queue. The loop then serves that request too.
        queue_.pop_front();
        done(std::move(result));
        ++count;
    }
    return count;
}

std::shared_ptr<void> ManualScheduler::after(std::chrono::milliseconds delay, std::function<void()> action) {
    auto token = std::make_shared<int>(0);
    // The job holds the token weakly, so the caller's copy keeps it alive and dropping that copy
    // cancels the job.
    jobs_.push_back({elapsedMilliseconds_ + delay.count(), delay, std::move(action), token});
    return token;
}

// Runs due jobs in time order, including those scheduled by jobs on the way. An action that
// re-arms itself every hour runs three times in an advance of three hours, as a job due exactly at
// the target still runs.
void ManualScheduler::advance(std::chrono::seconds by) {
    const std::int64_t target = elapsedMilliseconds_ + by.count() * 1000;
    for (;;) {
        // Repeated on each round because the action just run may have dropped the token of another
        // job.
        std::erase_if(jobs_, [](const Job& job) { return job.token.expired(); });
        auto next = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) {
            return a.dueMilliseconds < b.dueMilliseconds;
        });
        if (next == jobs_.end() || next->dueMilliseconds > target) break;
        seconds += (next->dueMilliseconds - elapsedMilliseconds_) / 1000;
        // The clock stands at the job's own due time while it runs, so a delay it asks for counts
        // from there and not from the target.
        elapsedMilliseconds_ = next->dueMilliseconds;
        // The action is moved out and its job erased first: if it calls after(), the vector may
        // reallocate and invalidate the iterator.
        auto action = std::move(next->action);
        jobs_.erase(next);
        action();
    }
    seconds += (target - elapsedMilliseconds_) / 1000;
    elapsedMilliseconds_ = target;
}

// Gives the delays as they were asked for, not the time left, in the order of scheduling.
std::vector<std::chrono::milliseconds> ManualScheduler::pendingDelays() const {
    std::vector<std::chrono::milliseconds> out;
    for (const Job& job : jobs_) {
        if (!job.token.expired()) out.push_back(job.delay);
    }
    return out;
}

std::optional<UpdateError> RecordingDelegates::mayProceed(const UpdateItem& item) {
    events.push_back("may proceed " + item.version);
    return refusal;
}

void RecordingDelegates::updateCycleFinished(const std::optional<UpdateError>& error) {
    events.push_back(error ? "cycle finished " + std::to_string(error->code) : "cycle finished");
    cycles.push_back(error);
}

// The action is kept whatever the answer, so a test can still call it when takeInstall is false.
bool RecordingDelegates::willInstallOnQuit(const UpdateItem& item, std::function<void()> action) {
    events.push_back("install on quit " + item.version);
    install = std::move(action);
    return takeInstall;
}

bool RecordingDelegates::shouldShowScheduledUpdate(const UpdateItem&) {
    events.push_back("should show");
    return driverShowsScheduled;
}

void RecordingDelegates::willShowUpdate(bool driverShows, const UpdateItem& item,
                                        const UserUpdateState& state) {
    events.push_back(std::string(driverShows ? "driver shows " : "app reminds of ") + item.version +
                     (state.userInitiated ? " (user)" : "") +
                     (state.stage == UserUpdateState::Stage::downloaded ? " (downloaded)" : ""));
}

void RecordingDelegates::showUpdateFound(const UpdateItem& item, const UserUpdateState&,
                                         std::function<void(UpdateChoice)> answer) {
    events.push_back("shows " + item.version);
    reply = std::move(answer);
}

// The order matters: the item needs the archive's size and hash, the signature covers the item,
// and the feed carries the signed item. The archive's contents are the same for every version and
// build; the item alone tells them apart.
SignedUpdate::SignedUpdate(const SigningKey& key, std::string archiveURL, std::string version,
                           std::uint64_t build) {
    TarBuilder::Options executable;
    executable.mode = 0755;
    archive = TarBuilder()
                  .directory("bin/")
                  .file("bin/Tulvo", "#!/bin/sh\necho 1.2.0\n", executable)
                  .file("share/tulvo/readme", "version 1.2.0\n")
                  .bytes();
    item =
        UpdateItem{std::move(version), build, std::move(archiveURL), archive.size(), sha256Of(archive), {}};
    key.sign(item);
    feed = feedText(item);
}

ReleaseTool::Result ReleaseTool::run(const std::vector<std::string>& arguments) {
    // Its errors go to a file of their own, apart from its output.
    TemporaryFolder folder;
    testsupport::ChildOptions options;
    options.errorPath = folder / "errors";
    std::vector<std::string> argv{TULVO_RELEASE_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const testsupport::CommandResult ran = testsupport::runCommand(argv, options);
    // The errors are read while the result is being built, before the temporary folder is dropped
    // with the file in it.
    return Result{ran.exitCode, ran.output, readFile(options.errorPath)};
}

std::string ReleaseTool::makeKey(const std::string& keyFile) {
    const Result made = run({"key", keyFile});
    // EXPECT is used because gtest's ASSERT macros can't be used in a function that returns a
    // value.
    EXPECT_EQ(made.exitCode, 0) << made.errors;
    std::string key = made.output;
    while (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
}

std::string ReleaseTool::feed(const std::string& keyFile, const std::string& archive,
                              const std::string& version, std::uint64_t build, const std::string& url) {
    const Result written = run({"feed", keyFile, archive, version, std::to_string(build), url});
    EXPECT_EQ(written.exitCode, 0) << written.errors;
    return written.output;
}

// The fetcher's table is empty and the driver is separate from the given delegates. Those two are
// passed as plain pointers, so the caller goes on owning them.
std::unique_ptr<StandardUpdaterController> controllerInMemory(std::shared_ptr<SettingsStore> settings,
                                                              UpdaterDelegate& delegate,
                                                              UserDriverDelegate& ui) {
    UpdaterEnvironment e;
    e.settings = std::move(settings);
    e.fetcher = std::make_shared<TableFetcher>();
    e.scheduler = std::make_shared<ManualScheduler>();
    e.userDriver = std::make_shared<RecordingDelegates>();
    return std::make_unique<StandardUpdaterController>(e, &delegate, &ui);
}

}  // namespace tulvo::appcore::updater::testing
