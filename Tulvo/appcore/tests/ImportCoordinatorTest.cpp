// The importer over the store in memory: which files are read, how they are named, and the one
// notice each import leaves.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <fstream>

#include "Tulvo/appcore/ImportCoordinator.hpp"
#include "Tulvo/appcore/testing/AppTestSupport.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"

namespace tulvo::appcore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds a folder of real files, a clipboard and an importer to the store fixture. Tests change the
// policy, the networks or the clipboard first and then call the importer.
class ImportTest : public testing::StoreFixture {
  protected:
    void SetUp() override {
        testing::StoreFixture::SetUp();
        ASSERT_TRUE(folder.isValid());
    }
    // Made on first use and then kept, so that a notice or the last imported tunnel set by one
    // call can be read by the next.
    ImportCoordinator& importer() {
        if (!importer_) {
            // The networks are read through the fixture at the time of the call, so a test may
            // assign them before or after the importer exists.
            importer_ = std::make_shared<ImportCoordinator>(
                sharedStore(),
                ImportCoordinator::Environment{clipboard, [this] { return localNetworks; }, announcer});
        }
        return *importer_;
    }
    std::string write(const std::string& name, const std::string& contents) {
        const std::string path = folder.filePath(QString::fromStdString(name)).toStdString();
        // A stream does not create folders, and names such as "a/home.conf" need one.
        QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    static QUrl url(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }
    // Runs the import to its end before returning, so the checks can follow directly.
    void importFiles(std::vector<QUrl> urls) { run(importer().importFiles(std::move(urls))); }
    // The text of the current notice: title, then message.
    std::string noticeText() {
        // A notice without a message still ends in " | ", which tells it apart from having no
        // notice at all.
        const auto& n = importer().notice();
        return n ? n->title + " | " + n->message : "(none)";
    }

    QTemporaryDir folder;
    std::shared_ptr<testing::MemoryClipboard> clipboard = std::make_shared<testing::MemoryClipboard>();
    std::vector<IPCIDR> localNetworks;
    // Declared last and therefore released first, while the networks its callback reads are still
    // there.
    std::shared_ptr<ImportCoordinator> importer_;
};

TEST_F(ImportTest, ReadsOnlyRegularFilesOfOneToAMillionBytesOfUTF8) {
    const std::string notAConfiguration = "This is not a WireGuard configuration. Choose a .conf file.";
    // Nobody ever writes to this pipe, so a reader that opened it in the ordinary blocking way
    // would hang the test.
    const std::string fifo = folder.filePath("pipe.conf").toStdString();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = folder.filePath("folder.conf").toStdString();
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    // The size is checked at both ends: 0 and 1000001 bytes are refused, 1 and 1000000 are read.
    // /dev/zero has no end, so it has to be turned down for its kind and not after reading. A
    // missing file is the one case with the system's sentence.
    const struct {
        const char* what;
        std::string path;
        std::optional<std::string> refusal;  // none: read whole
    } cases[] = {
        {"empty", write("0.conf", ""), notAConfiguration},
        {"one byte", write("1.conf", "x"), std::nullopt},
        {"a million bytes", write("1000000.conf", std::string(1000000, 'a')), std::nullopt},
        {"a million and one", write("1000001.conf", std::string(1000001, 'a')), notAConfiguration},
        {"invalid UTF-8", write("latin1.conf", "[Interface]\n# caf\xE9\n"), notAConfiguration},
        {"overlong UTF-8", write("overlong.conf", "\xC0\xAF"), notAConfiguration},
        {"surrogate", write("surrogate.conf", "\xED\xA0\x80"), notAConfiguration},
        {"valid UTF-8", write("utf8.conf", "# caf\xC3\xA9 \xF0\x9F\x9A\x80\n"), std::nullopt},
        {"a pipe, never waited on", fifo, notAConfiguration},
        {"a directory", directory, notAConfiguration},
        {"a device", "/dev/zero", notAConfiguration},
        {"missing", folder.filePath("missing.conf").toStdString(), "No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            const std::string text = ImportCoordinator::readConfigurationFileNow(c.path);
            EXPECT_FALSE(c.refusal) << c.what << ": read " << text.size() << " bytes";
            if (!c.refusal) {
                // What is read must be the file byte for byte, so it is compared with a plain
                // binary read.
                std::ifstream in(c.path, std::ios::binary);
                EXPECT_EQ(text, std::string(std::istreambuf_iterator<char>(in), {})) << c.what;
            }
        } catch (const backend::LocalizedError& error) {
            // Has to stop the test here, since the next line dereferences the refusal.
            ASSERT_TRUE(c.refusal) << c.what << ": " << error.what();
            EXPECT_EQ(error.errorDescription().value_or(""), *c.refusal) << c.what;
        }
    }
}

// The same reading by way of a URL and a task, which run waits for.
TEST_F(ImportTest, ReadsOnAWorkerThread) {
    const std::string path = write("office.conf", testing::plainText());
    EXPECT_EQ(run(ImportCoordinator::readConfigurationFile(url(path))), testing::plainText());
}

// The names come from the files without their folders, so both want to be "home" and the second
// becomes "home 2". The two texts differ, which leaves the name as the only clash. The last
// imported tunnel is the later one in the list.
TEST_F(ImportTest, NamesTwoFilesOfOneNameApartAndListsThem) {
    load();
    importFiles(
        {url(write("a/home.conf", testing::plainText(1))), url(write("b/home.conf", testing::plainText(2)))});
    EXPECT_THAT(names(), ElementsAre("home", "home 2"));
    EXPECT_EQ(noticeText(), "Imported 2 tunnels | home and home 2");
    ASSERT_TRUE(importer().lastImported());
    EXPECT_EQ(stored(*importer().lastImported()).name, "home 2");
}

TEST_F(ImportTest, ReportsTheFailedFileAndKeepsTheGoodOne) {
    load();
    // The good file's warning (its network is one this computer is on) is not shown.
    localNetworks = {IPCIDR::parse("10.8.0.0/24").value()};
    // The broken file comes second, after the good one was taken, and must not undo it.
    importFiles({url(write("office.conf", testing::plainText())),
                 url(write("broken.conf", "[Interface]\nPrivateKey = x\n[Peeer]\n"))});
    EXPECT_THAT(names(), ElementsAre("office"));
    const auto& n = importer().notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->title, "Could not import 1 tunnel");
    EXPECT_THAT(n->message, ::testing::StartsWith("broken.conf: "));
    // One failure makes a single line, so the parser's error can't spread over several.
    EXPECT_EQ(n->message.find('\n'), std::string::npos);
    EXPECT_FALSE(n->fromClipboard);
}

TEST_F(ImportTest, ReportsWarningsOfImportedFiles) {
    load();
    // The same network as in the test before, now without a failing file, so the warning does
    // reach the notice.
    localNetworks = {IPCIDR::parse("10.8.0.0/24").value()};
    importFiles({url(write("office.conf", testing::plainText()))});
    const auto& n = importer().notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->title, "Imported 1 tunnel");
    EXPECT_FALSE(n->message.empty());
}

TEST_F(ImportTest, LeavesNoNoticeForOneCleanFileOrForNothing) {
    load();
    // An earlier notice is put there first, so the test shows that an import clears it and not
    // merely that none is added.
    importer().setNotice(ImportCoordinator::Notice{UUID(), "earlier", "", false});
    // This is not a local file, so there is nothing to import, and still the old notice goes.
    importFiles({QUrl("https://example.org/office.conf")});
    EXPECT_EQ(noticeText(), "(none)");
    importFiles({url(write("office.conf", testing::plainText()))});
    EXPECT_EQ(noticeText(), "(none)");
    EXPECT_EQ(stored(*importer().lastImported()).name, "office");
}

TEST_F(ImportTest, ReadsThePolicyAfreshBeforeImportingFiles) {
    load();
    // The computer became managed after the store last read the policy.
    policy->manage();
    importFiles({url(write("office.conf", testing::plainText()))});
    EXPECT_EQ(noticeText(), "This computer’s tunnels are managed by your organization. | ");
    EXPECT_TRUE(names().empty());
    // Other calls to the backend, such as loading, are allowed; only a save would mean that the
    // import went ahead.
    EXPECT_TRUE(std::none_of(backend->calls.begin(), backend->calls.end(),
                             [](const std::string& call) { return call.starts_with("save"); }));
}

TEST_F(ImportTest, PastesAConfigurationWhateverTheCaseOfItsHeader) {
    load();
    backend->add("Pasted Tunnel", testing::plainText(2));
    // Loaded a second time so that the store knows the name is taken before the paste picks one.
    load();
    std::string text = testing::plainText();
    // 11 is the length of "[Interface]", so only the header changes its case.
    text.replace(text.find("[Interface]"), 11, "[interface]");
    clipboard->contents = text;
    importer().pasteFromClipboard();
    // The paste returns before its work is done. The store is brought up to date and the event
    // loop drained before the names are checked.
    run(store().ensureLoaded());
    testing::settle();
    EXPECT_THAT(names(), ElementsAre("Pasted Tunnel", "Pasted Tunnel 2"));
    EXPECT_EQ(noticeText(), "(none)");
}

TEST_F(ImportTest, SaysWhenTheClipboardHoldsNoConfiguration) {
    load();
    // Nothing at all, a text without the header, and a header followed by a million spaces. The
    // last has 1000011 bytes and is over the size limit, although it starts correctly.
    for (std::optional<std::string> contents :
         {std::optional<std::string>(), std::optional<std::string>("hello"),
          std::optional<std::string>("[Interface]" + std::string(1000000, ' '))}) {
        clipboard->contents = contents;
        importer().pasteFromClipboard();
        // Read without waiting: these refusals are settled within the call.
        const auto& n = importer().notice();
        ASSERT_TRUE(n);
        EXPECT_EQ(n->title, "No configuration on the clipboard");
        EXPECT_EQ(n->message,
                  "Copy the text of a WireGuard configuration (it starts with [Interface]) and try again.");
        EXPECT_TRUE(n->fromClipboard);
    }
    EXPECT_TRUE(names().empty());
}

TEST_F(ImportTest, ShowsAFailedPasteAsComingFromTheClipboard) {
    load();
    // The header gets the text past the clipboard check, and the import then fails on the key.
    // That happens later, hence the wait.
    clipboard->contents = "[Interface]\nPrivateKey = nonsense\n";
    importer().pasteFromClipboard();
    EXPECT_TRUE(testing::waitUntil([&] { return importer().notice().has_value(); }));
    const auto& n = importer().notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->title, "Could not import the tunnel");
    EXPECT_TRUE(n->fromClipboard);
    EXPECT_EQ(importer().inlineNoticeText(true), n->title + "\n" + n->message);
    // The notice came from the clipboard, so it is given as inline text only when asked for with
    // true.
    EXPECT_EQ(importer().inlineNoticeText(false), std::nullopt);
}

TEST_F(ImportTest, DoesNothingOnAManagedComputerWhenPasting) {
    // Before the load, so the store already knows it is managed when the paste comes.
    policy->manage();
    load();
    const ImportCoordinator::Notice earlier{UUID(), "earlier", "", false};
    importer().setNotice(earlier);
    clipboard->contents = testing::plainText();
    importer().pasteFromClipboard();
    testing::settle();
    // Compared with its identifier, so a new notice of the same wording would not pass.
    EXPECT_EQ(importer().notice(), earlier);
}

TEST_F(ImportTest, AnswersTheFileDialog) {
    load();
    // Cancelling is the user's choice and leaves no notice; another code shows the message it
    // brings. A list of files is handed on to the import, which finishes after the call returns.
    importer().handleImporterResult(ImporterError{ImporterError::userCancelledCode, "cancelled"});
    EXPECT_EQ(noticeText(), "(none)");
    importer().handleImporterResult(ImporterError{4, "The folder is gone."});
    EXPECT_EQ(noticeText(), "Could not import the tunnel | The folder is gone.");
    importer().handleImporterResult(std::vector<QUrl>{url(write("lab.conf", testing::plainText()))});
    EXPECT_TRUE(testing::waitUntil([&] { return !names().empty(); }));
    EXPECT_THAT(names(), ElementsAre("lab"));
}

// With no tunnels a notice is spoken: title and message on two lines, or the title alone if the
// message is empty. Once the store holds a tunnel the count stays at two.
TEST_F(ImportTest, AnnouncesNoticesWhileThereIsNoList) {
    load();
    importer().setNotice(ImportCoordinator::Notice{UUID(), "Title", "Message", false});
    importer().setNotice(ImportCoordinator::Notice{UUID(), "Alone", "", false});
    EXPECT_THAT(announcer->said, ElementsAre("Title\nMessage", "Alone"));
    backend->add("office", testing::plainText());
    load();
    importer().setNotice(ImportCoordinator::Notice{UUID(), "Shown in the list", "", false});
    EXPECT_EQ(announcer->said.size(), 2u);
    EXPECT_EQ(importer().inlineNoticeText(false), std::nullopt);
}

TEST(ImportTypes, OfferTheConfigurationTypeWhenTheDatabaseHasOne) {
    testing::ensureApplication();
    const ContentType conf{"text/x-wireguard", "WireGuard configuration", {"*.conf"}};
    // The order matters: the configuration type comes first when there is one, and plain text and
    // text follow in both cases.
    EXPECT_THAT(ImportCoordinator::importableTypes(conf),
                ElementsAre(conf, ContentType::plainText(), ContentType::text()));
    EXPECT_THAT(ImportCoordinator::importableTypes(std::nullopt),
                ElementsAre(ContentType::plainText(), ContentType::text()));
}

}  // namespace
}  // namespace tulvo::appcore
