// Where a start's configuration comes from, and what happens to the stored copy.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TulvoTunnel/ConfigSource.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using Dictionary = ConfigSource::Dictionary;

// The same UUID in two spellings. Stored copies are looked up under upperID, while a row given
// lowerID expects that same file to be found and the tunnel to be named with the lower-case
// spelling it was given.
const char* const upperID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const char* const lowerID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Copies by iterator rather than as a C string, so any byte value passes through unchanged:
// "\xff\xfe[x]" becomes five bytes, the first two of which cannot begin UTF-8 text.
Dictionary data(const std::string& bytes) {
    return Dictionary::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// One row of the table below. The rows are written without field names, so the order of the fields
// here is the order of the values there, and moving a field means changing each row.
struct Case {
    const char* name;
    // A null value reaches resolve as nullopt, whereas Dictionary::object() is a present but empty
    // dictionary. The row noIDNoServerIsNamedTunnel depends on that difference.
    Dictionary providerConfiguration;  // null: none
    Dictionary options;                // null: none
    std::optional<std::string> serverAddress;
    // Decides just whether resolve is handed a store. The test opens stores of its own on the same
    // folder to prepare and to check the copy.
    bool withStore;
    // nullopt writes no file at all, while an empty string writes an empty file. The row
    // emptyStoredCopyIsMissing needs the second.
    std::optional<std::string> storedBefore;
    // Expected outcome: "start:<text>" with the tunnel name, "stored", or "failed:<code>:<text>".
    std::string outcome;
    // Compared only when the outcome is a start, so the empty names in the stored and failed rows
    // are placeholders and expect nothing.
    std::string tunnelName;
    // Compared for each row, failures included, so a row also proves that a refused request left
    // the copy as it was.
    std::optional<std::string> storedAfter;
};

// Runs each row against an empty folder. The rows share one path inside a process, so a copy left
// by one row would change what the next one finds, and the folder is removed both before and
// after.
class ConfigSourceOrder : public ::testing::TestWithParam<Case> {
  protected:
    fs::path base = fs::temp_directory_path() / ("tulvo-source-" + std::to_string(getpid()));
    void SetUp() override { fs::remove_all(base); }
    void TearDown() override { fs::remove_all(base); }
};

// Flattens the variant into one string so that a row can state its outcome as plain text. The last
// step takes what is left to be a TunnelError; std::get would throw on another alternative.
std::string describe(const ConfigSource::Outcome& o) {
    if (auto* l = std::get_if<ConfigSource::Loaded>(&o)) return "start:" + l->wgQuick;
    if (std::holds_alternative<ConfigSource::StoredOnly>(o)) return "stored";
    const auto& e = std::get<TunnelError>(o);
    return "failed:" + std::to_string(e.code()) + ":" + e.message();
}

TEST_P(ConfigSourceOrder, Resolves) {
    const Case& c = GetParam();
    // Parsed from upperID whatever TunnelID the row passes on. For the rows with "home" this shows
    // that the file of an unrelated UUID is neither read nor changed.
    const UUID id = *UUID::fromUUIDString(upperID);
    std::optional<ConfigStore> store;
    if (c.withStore) store = ConfigStore::open(base);
    // Goes through a separate store, so a copy can be prepared whether or not the row gives
    // resolve a store.
    if (c.storedBefore) ConfigStore::open(base).write(*c.storedBefore, id);
    EventLog events;
    // resolve takes optionals, while a row holds plain dictionaries in which null stands for none,
    // so null is turned into nullopt here and for the options below.
    const auto pc =
        c.providerConfiguration.is_null() ? std::nullopt : std::optional<Dictionary>(c.providerConfiguration);
    const auto op = c.options.is_null() ? std::nullopt : std::optional<Dictionary>(c.options);
    const auto outcome = ConfigSource::resolve(pc, op, c.serverAddress, store, events);
    EXPECT_EQ(describe(outcome), c.outcome);
    if (auto* l = std::get_if<ConfigSource::Loaded>(&outcome)) {
        EXPECT_EQ(l->name, c.tunnelName);
    }
    // Read last and from a newly opened store, since resolve may have written, replaced or deleted
    // the file. With no copy expected, the result must be nullopt and not an empty string.
    EXPECT_EQ(ConfigStore::open(base).read(id), c.storedAfter);
}

// The two texts differ in a single letter, which is enough for the outcome to tell which source
// was used when both the copy and the options carry a text.
const std::string text = "[Interface]\nPrivateKey = x\n";
const std::string other = "[Interface]\nPrivateKey = y\n";
// Holds both the error code 1 and the whole sentence, so a change to either one fails the rows
// that expect a missing configuration.
const std::string missing =
    "failed:1:This tunnel's configuration is not on this computer yet. Open Tulvo and connect this tunnel "
    "once.";

// Text in the provider configuration comes first and is not stored; then text in the options,
// which refreshes the copy; then the copy itself. In the first row the copy holds y and the
// options hold x: the start uses x and the copy ends as x. A StoreOnly that is really a boolean
// true changes the meaning: text is stored, no text or blank text deletes the copy, and no tunnel
// starts. The lambda at the end makes each name part of a test name, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigSourceOrder,
    ::testing::Values(
        Case{"appTextStartsAndRefreshesTheCopy",
             {{"TunnelID", upperID}},
             {{"WgQuickConfig", text}},
             "vpn.example",
             true,
             other,
             "start:" + text,
             upperID,
             text},
        Case{"onDemandUsesTheStoredCopy",
             {{"TunnelID", upperID}},
             nullptr,
             std::nullopt,
             true,
             text,
             "start:" + text,
             upperID,
             text},
        Case{"blankOptionTextFallsBackToTheCopy",
             {{"TunnelID", upperID}},
             {{"WgQuickConfig", " \n\t "}},
             std::nullopt,
             true,
             text,
             "start:" + text,
             upperID,
             text},
        Case{"dataOptionWorksLikeAString",
             {{"TunnelID", upperID}},
             {{"WgQuickConfig", data(text)}},
             std::nullopt,
             true,
             std::nullopt,
             "start:" + text,
             upperID,
             text},
        Case{"dataThatIsNotUTF8CountsAsNoText",
             {{"TunnelID", upperID}},
             {{"WgQuickConfig", data("\xff\xfe[x]")}},
             std::nullopt,
             true,
             std::nullopt,
             missing,
             "",
             std::nullopt},
        Case{"profileTextWinsAndStoresNothing",
             {{"TunnelID", upperID}, {"WgQuickConfig", other}},
             {{"WgQuickConfig", text}},
             "vpn.example",
             true,
             std::nullopt,
             "start:" + other,
             upperID,
             std::nullopt},
        Case{"profileWithStoreOnlyFails",
             {{"WgQuickConfig", other}},
             {{"StoreOnly", true}},
             "vpn.example",
             true,
             std::nullopt,
             "failed:11:The tunnel configuration could not be stored: this tunnel is installed by a profile",
             "",
             std::nullopt},
        Case{"profileWithoutIDIsNamedByItsServer",
             {{"WgQuickConfig", other}},
             nullptr,
             " vpn.example \n",
             true,
             std::nullopt,
             "start:" + other,
             "vpn.example",
             std::nullopt},
        Case{"storeOnlyWithTextStores",
             {{"TunnelID", upperID}},
             {{"StoreOnly", true}, {"WgQuickConfig", text}},
             std::nullopt,
             true,
             other,
             "stored",
             "",
             text},
        Case{"storeOnlyWithoutTextDeletes",
             {{"TunnelID", upperID}},
             {{"StoreOnly", true}},
             std::nullopt,
             true,
             text,
             "stored",
             "",
             std::nullopt},
        Case{"storeOnlyWithBlankTextDeletes",
             {{"TunnelID", upperID}},
             {{"StoreOnly", true}, {"WgQuickConfig", "  "}},
             std::nullopt,
             true,
             text,
             "stored",
             "",
             std::nullopt},
        Case{"storeOnlyNotABooleanIsAnOrdinaryStart",
             {{"TunnelID", upperID}},
             {{"StoreOnly", "yes"}, {"WgQuickConfig", text}},
             std::nullopt,
             true,
             std::nullopt,
             "start:" + text,
             upperID,
             text},
        Case{"storeOnlyWithoutStoreFails",
             {{"TunnelID", upperID}},
             {{"StoreOnly", true}, {"WgQuickConfig", text}},
             std::nullopt,
             false,
             std::nullopt,
             "failed:11:The tunnel configuration could not be stored: no tunnel id or no store",
             "",
             std::nullopt},
        Case{"lowerCaseIDFindsTheUpperCaseFile",
             {{"TunnelID", lowerID}},
             nullptr,
             std::nullopt,
             true,
             text,
             "start:" + text,
             lowerID,
             text},
        Case{"idThatIsNotAUUIDNamesButStoresNothing",
             {{"TunnelID", "home"}},
             {{"WgQuickConfig", text}},
             std::nullopt,
             true,
             std::nullopt,
             "start:" + text,
             "home",
             std::nullopt},
        Case{"idThatIsNotAUUIDWithoutTextIsMissing",
             {{"TunnelID", "home"}},
             nullptr,
             std::nullopt,
             true,
             text,
             missing,
             "",
             text},
        Case{"noIDNoServerIsNamedTunnel",
             Dictionary::object(),
             {{"WgQuickConfig", text}},
             std::nullopt,
             true,
             std::nullopt,
             "start:" + text,
             "tunnel",
             std::nullopt},
        Case{"emptyStoredCopyIsMissing",
             {{"TunnelID", upperID}},
             nullptr,
             std::nullopt,
             true,
             std::string(),
             missing,
             "",
             std::string()},
        Case{"withoutStoreTheAppTextStillStarts",
             {{"TunnelID", upperID}},
             {{"WgQuickConfig", text}},
             std::nullopt,
             false,
             std::nullopt,
             "start:" + text,
             upperID,
             std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });

// A refresh of the copy serves later starts, so its failure must not stop the present one. The
// text comes from the options here, and the start can go on without the copy.
TEST(ConfigSource, AFailedRefreshOfTheCopyIsAWarningAndTheStartGoesOn) {
    const fs::path base = fs::temp_directory_path() / ("tulvo-source-warn-" + std::to_string(getpid()));
    fs::remove_all(base);
    // Opened before the obstacle is put in place, because opening does not create the folder for
    // the copies; the write inside resolve is the first step that needs it.
    const ConfigStore store = ConfigStore::open(base);
    // A file where the folder should be: the folder cannot be made.
    fs::create_directories(store.directory().parent_path());
    { std::ofstream(store.directory()) << "in the way"; }
    EventLog events;
    const auto outcome = ConfigSource::resolve(
        Dictionary{{"TunnelID", upperID}}, Dictionary{{"WgQuickConfig", text}}, std::nullopt, store, events);
    EXPECT_TRUE(std::holds_alternative<ConfigSource::Loaded>(outcome));
    const auto list = events.events();
    // An assertion that ends the test, because list[0] below would read past the end of an empty
    // list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, TunnelEvent::Kind::warning);
    // Just the fixed beginning is compared. What follows the colon describes the particular
    // failure and is left open.
    EXPECT_THAT(list[0].message,
                ::testing::StartsWith("Could not store the tunnel configuration for on-demand starts: "));
    fs::remove_all(base);
}

}  // namespace
}  // namespace tulvo
