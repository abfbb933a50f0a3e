// The DNS test: the resolver's answers as the window lists them, the texts shown and spoken,
// and the diagnostics window's handling of a lookup that a newer edit overtook.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <QLocale>
#include <QTemporaryDir>
#include <cstring>

#include "Tulvo/appcore/ConfDocument.hpp"
#include "Tulvo/appcore/DiagnosticsModel.hpp"
#include "Tulvo/appcore/testing/AppTestSupport.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "Tulvo/backend/Awaitables.hpp"

namespace tulvo::appcore {
namespace {

using ::testing::ElementsAre;

// Gives each test a result with the same name, so that only the time, the answers and the error
// vary.
DNSTester::Result result(double milliseconds, std::vector<std::string> answers = {"192.0.2.1"},
                         std::optional<std::string> error = std::nullopt) {
    return DNSTester::Result{"intranet.example.com", std::move(answers), milliseconds, std::move(error)};
}

// Each row gives one time in its shown and its spoken form. 12.5 tells the rounding rule apart:
// halves away from zero give 13, while rounding to even would give 12. Only the spoken unit has a
// singular, used for exactly 1.
TEST(DNSResultText, RoundsHalvesAwayFromZeroAndNamesTheUnit) {
    testing::ensureApplication();
    const struct {
        double milliseconds;
        const char* shown;
        const char* spoken;
    } cases[] = {
        {12.5, "intranet.example.com (13 ms)\n192.0.2.1",
         "intranet.example.com (13 milliseconds)\n192.0.2.1"},
        {12.4, "intranet.example.com (12 ms)\n192.0.2.1",
         "intranet.example.com (12 milliseconds)\n192.0.2.1"},
        {0.4, "intranet.example.com (0 ms)\n192.0.2.1", "intranet.example.com (0 milliseconds)\n192.0.2.1"},
        {1.0, "intranet.example.com (1 ms)\n192.0.2.1", "intranet.example.com (1 millisecond)\n192.0.2.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dnsResultText(result(c.milliseconds), false), c.shown) << c.milliseconds;
        EXPECT_EQ(dnsResultText(result(c.milliseconds), true), c.spoken) << c.milliseconds;
    }
    EXPECT_EQ(dnsResultText(result(3, {"192.0.2.1", "2001:db8::1"}), false),
              "intranet.example.com (3 ms)\n192.0.2.1\n2001:db8::1");
    // An error takes the place of the addresses and moves the time to the end of the line; 7.6 is
    // rounded to 8 in the same way.
    EXPECT_EQ(dnsResultText(result(7.6, {}, "Name or service not known"), false),
              "intranet.example.com: Name or service not known (8 ms)");
}

// The "C" locale formats as en_US does everywhere in the app, whatever the environment's own
// locale: the thousands are grouped.
TEST(DNSResultText, FormatsTheCLocaleAsEnglishOfTheUnitedStates) {
    testing::ensureApplication();
    // The default locale is shared by the whole process, so it is set back to US English as soon
    // as both texts are made, before they are compared.
    QLocale::setDefault(QLocale::c());
    const std::string shown = dnsResultText(result(1234.4), false);
    const std::string spoken = dnsResultText(result(1234.4), true);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(shown, "intranet.example.com (1,234 ms)\n192.0.2.1");
    EXPECT_EQ(spoken, "intranet.example.com (1,234 milliseconds)\n192.0.2.1");
}

// A resolver that answers the same IPv4 address three times and one IPv6 address.
int repeatingResolver(const char*, const addrinfo*, addrinfo** list) {
    static sockaddr_in v4{};
    static sockaddr_in6 v6{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    addrinfo* head = nullptr;
    // Counts down because each entry is put in front of the list. The entry made for i = 3 ends up
    // last and the one for i = 1 second, so the list reads IPv4, IPv6, IPv4, IPv4.
    for (int i = 3; i >= 0; --i) {
        // One block for the entry and its address, as freeaddrinfo expects.
        auto* entry = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in6)));
        const bool six = i == 1;
        entry->ai_family = six ? AF_INET6 : AF_INET;
        entry->ai_addrlen = six ? sizeof v6 : sizeof v4;
        // The address lies directly behind its entry. The block has room for the larger IPv6
        // address in either case, so one size serves both families.
        entry->ai_addr = reinterpret_cast<sockaddr*>(entry + 1);
        std::memcpy(entry->ai_addr, six ? static_cast<void*>(&v6) : static_cast<void*>(&v4),
                    entry->ai_addrlen);
        entry->ai_next = head;
        head = entry;
    }
    *list = head;
    return 0;
}

// Four entries become two answers: each address keeps the place of its first appearance, and the
// later repeats are dropped.
TEST(DNSTester, ListsEachAddressOnceInTheResolversOrder) {
    const DNSTester::Result answer = DNSTester::resolveNow("intranet.example.com", repeatingResolver);
    EXPECT_THAT(answer.answers, ElementsAre("192.0.2.1", "2001:db8::1"));
    EXPECT_FALSE(answer.error);
    // The time is really measured, so only its lower bound can be checked.
    EXPECT_GE(answer.milliseconds, 0.0);
}

// The resolver fails without setting the list, so the result must be built from the error code
// alone.
TEST(DNSTester, GivesTheResolversMessageOnFailure) {
    const DNSTester::Result answer = DNSTester::resolveNow(
        "nowhere.example", [](const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; });
    EXPECT_TRUE(answer.answers.empty());
    // The text is taken from gai_strerror() because its wording differs between systems.
    EXPECT_EQ(answer.error, std::string(gai_strerror(EAI_NONAME)));
    EXPECT_EQ(answer.name, "nowhere.example");
}

// Numeric addresses are converted without asking a name server, so the real resolver can be used
// on a computer with no network.
TEST(DNSTester, ResolvesAnAddressToItselfWithTheSystemResolver) {
    testing::ensureApplication();
    testing::VirtualClock clock;
    for (const char* literal : {"127.0.0.1", "::1"}) {
        const DNSTester::Result answer = testing::drive(DNSTester::resolve(literal), clock);
        EXPECT_THAT(answer.answers, ElementsAre(literal));
        EXPECT_FALSE(answer.error);
    }
}

// The diagnostics window's model over the store in memory, with a resolver the test answers.
class DiagnosticsModelTest : public testing::StoreFixture {
  protected:
    // The tunnel is added before loading so that the store knows it by the time the model is made
    // with its id.
    void SetUp() override {
        testing::StoreFixture::SetUp();
        tunnelID = backend->add("office", testing::validText()).id;
        load();
    }
    DiagnosticsModel& model() {
        if (!model_) {
            DiagnosticsModel::Environment environment;
            // Records the name, then waits at a gate of its own until the test opens it, so a test
            // can act while a lookup is under way. After the wait it uses only the name and the
            // gate, both kept in the coroutine's frame.
            environment.resolve = [this](std::string name) -> QCoro::Task<DNSTester::Result> {
                looked.push_back(name);
                auto gate = std::make_shared<backend::Gate>();
                gates.push_back(gate);
                co_await gate->wait();
                co_return DNSTester::Result{name, {"192.0.2.1"}, 12.5, std::nullopt};
            };
            environment.clipboard = clipboard;
            environment.announcer = announcer;
            // Fixed values for everything the report takes from the computer leave the tunnel and
            // the chosen options as the only things that can change it.
            environment.report.now = [] { return Date(std::chrono::seconds(1772352000)); };
            environment.report.appVersion = [] { return std::string("1.0.0 (1)"); };
            environment.report.operatingSystemVersion = [] { return std::string("Debian GNU/Linux 12"); };
            environment.report.localNetworks = [] { return std::vector<IPCIDR>{}; };
            environment.report.routes = [](const std::string&) { return std::string("(routes)"); };
            model_ = std::make_unique<DiagnosticsModel>(sharedStore(), tunnelID, environment);
        }
        return *model_;
    }
    // Answers the lookups by the order in which they began. An index that was never started throws
    // from at() instead of passing unnoticed.
    void answerLookup(std::size_t index) {
        gates.at(index)->open();
        testing::settle();
    }

    UUID tunnelID;
    std::vector<std::string> looked;
    std::vector<std::shared_ptr<backend::Gate>> gates;
    std::shared_ptr<testing::MemoryClipboard> clipboard = std::make_shared<testing::MemoryClipboard>();
    // Made on the first call of model(), so a test can still change the policy or the tunnels
    // before the model sees them.
    std::unique_ptr<DiagnosticsModel> model_;
};

// The name is trimmed before the lookup, and the trimmed name is the one in the result. The
// announcement uses the spoken form, in which the gate's 12.5 ms become 13 milliseconds.
TEST_F(DiagnosticsModelTest, LooksUpTheTrimmedNameAndAnnouncesTheResult) {
    model().setDnsName("  intranet.example.com\t");
    EXPECT_TRUE(model().canResolve());
    model().runDNSTest();
    EXPECT_TRUE(model().resolving());
    EXPECT_FALSE(model().canResolve());
    // Returns without effect while a lookup runs, so only one name is recorded below.
    model().runDNSTest();  // one lookup at a time
    EXPECT_THAT(looked, ElementsAre("intranet.example.com"));
    answerLookup(0);
    EXPECT_FALSE(model().resolving());
    ASSERT_TRUE(model().dnsResult());
    EXPECT_EQ(model().dnsResult()->name, "intranet.example.com");
    EXPECT_THAT(announcer->said, ElementsAre("intranet.example.com (13 milliseconds)\n192.0.2.1"));
    // Its log holds no name looked up, nor any endpoint's.
    EXPECT_THAT(announcer->hidden.back().hosts, ElementsAre("intranet.example.com", "vpn.example.net"));
}

// An edit does not stop a running lookup, it only makes its answer stale. The answer is then
// neither shown nor announced, but its arrival still ends the lookup and makes the new name ready
// to be resolved.
TEST_F(DiagnosticsModelTest, DropsAResultWhoseNameWasEditedMeanwhile) {
    model().setDnsName("intranet.example.com");
    model().runDNSTest();
    model().setDnsName("mail.example.com");
    EXPECT_FALSE(model().canResolve());  // the first lookup still runs
    answerLookup(0);
    EXPECT_FALSE(model().dnsResult());
    EXPECT_TRUE(announcer->said.empty());
    EXPECT_TRUE(model().canResolve());
}

TEST_F(DiagnosticsModelTest, AnEditClearsTheShownResult) {
    model().setDnsName("intranet.example.com");
    model().runDNSTest();
    answerLookup(0);
    ASSERT_TRUE(model().dnsResult());
    // The shown result belongs to the old name, so it goes as soon as the name differs, even by
    // one letter.
    model().setDnsName("intranet.example.co");
    EXPECT_FALSE(model().dnsResult());
    // A name of nothing but spaces and tabs is empty once trimmed and cannot be looked up.
    for (const char* blank : {"", "   ", "\t \t"}) {
        model().setDnsName(blank);
        EXPECT_FALSE(model().canResolve()) << '"' << blank << '"';
    }
}

// The report is empty until the window appears. Each change of the address option then builds it
// anew, for as long as the tunnel is in the store.
TEST_F(DiagnosticsModelTest, BuildsTheReportOnAppearingAndKeepsItWhenTheTunnelGoes) {
    EXPECT_EQ(model().report(), "");
    run(model().appear());
    const std::string hidden = model().report();
    EXPECT_THAT(hidden, ::testing::HasSubstr("Name: office"));
    EXPECT_TRUE(model().canIncludeDetails());
    model().setIncludeAddresses(true);
    EXPECT_NE(model().report(), hidden);
    EXPECT_THAT(model().report(), ::testing::HasSubstr("vpn.example.net"));
    // Copies the report in its present form, here with the addresses included.
    model().copyReport();
    EXPECT_EQ(clipboard->contents, model().report());

    const std::string last = model().report();
    // Takes the tunnel out of the store while the window stays open. With nothing left to build
    // from, changing the option must leave the last report as it was instead of emptying it.
    backend->list.clear();
    load();
    EXPECT_FALSE(model().canIncludeDetails());
    model().setIncludeAddresses(false);
    EXPECT_EQ(model().report(), last);
}

// The policy is read and the tunnels are loaded again before the first call of model(), so the
// model is under management from its beginning.
TEST_F(DiagnosticsModelTest, OffersNoDetailsOnAManagedComputer) {
    policy->manage();
    run(store().refreshPolicy());
    backend->add("profile", testing::validText(), TunnelSummary::State::disconnected, true);
    load();
    EXPECT_FALSE(model().canIncludeDetails());
}

TEST_F(DiagnosticsModelTest, ShowsWhyAReportCouldNotBeSaved) {
    run(model().appear());
    // The folder does not exist, so the write fails. The reason is kept for the window and also
    // announced, and both must have the same text.
    EXPECT_FALSE(model().saveReport("/nonexistent-folder/Tulvo Diagnostics.txt"));
    EXPECT_EQ(model().saveError(), "Couldn’t save the report: No such file or directory");
    EXPECT_THAT(announcer->said, ElementsAre("Couldn’t save the report: No such file or directory"));
    QTemporaryDir folder;
    const std::string path = folder.filePath("Tulvo Diagnostics.txt").toStdString();
    EXPECT_TRUE(model().saveReport(path));
    // A report that is saved clears the error of the attempt before it.
    EXPECT_FALSE(model().saveError());
    EXPECT_EQ(TextDocument::read(path).text, model().report());
    // The suggested name carries no extension.
    EXPECT_EQ(DiagnosticsModel::defaultReportFileName(), "Tulvo Diagnostics");
}

}  // namespace
}  // namespace tulvo::appcore
