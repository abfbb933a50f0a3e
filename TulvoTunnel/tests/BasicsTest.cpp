// Tunnel errors, the back-off, the engine log budget and the stop reason words.
#include <gmock/gmock.h>

#include <system_error>

#include "TulvoTunnel/Backoff.hpp"
#include "TulvoTunnel/Kit.hpp"
#include "TulvoTunnel/PacketTunnelProvider.hpp"
#include "TulvoTunnel/TunnelError.hpp"

namespace tulvo {
namespace {

// Pins the code and full text of each error, since both leave the process. The expected texts are
// the platform versions: "this Mac" becomes "this computer" and "macOS" becomes "The system".
TEST(TunnelError, CodesAndTextsInTheExtensionDomain) {
    struct Case {
        TunnelError error;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {TunnelError::missingConfiguration(), 1,
         "This tunnel's configuration is not on this computer yet. Open Tulvo and connect this tunnel once."},
        {TunnelError::invalidConfiguration("line 3: bad"), 2,
         "The WireGuard configuration is invalid: line 3: bad"},
        {TunnelError::settingsRejected("no"), 3, "The system rejected the tunnel network settings: no"},
        {TunnelError::utunNotFound(), 4, "The tunnel interface could not be located."},
        {TunnelError::engineStartFailed("x"), 5, "The WireGuard engine failed to start: x"},
        {TunnelError::engineStopped(), 6, "The WireGuard engine stopped unexpectedly."},
        {TunnelError::cancelled(), 7, "The tunnel was stopped before it finished starting."},
        {TunnelError::notRunning(), 8, "The tunnel is not running."},
        {TunnelError::interfaceGone(), 9, "The tunnel's network interface was closed by the system."},
        {TunnelError::storedOnly(), TulvoIdentifiers::storeOnlyCompletedErrorCode,
         "The tunnel configuration was stored; no connection was requested."},
        {TunnelError::storeFailed("disk full"), TulvoIdentifiers::storeOnlyFailedErrorCode,
         "The tunnel configuration could not be stored: disk full"},
    };
    for (const auto& c : cases) {
        const ProviderError e = c.error.nsError();
        EXPECT_EQ(e.domain, "org.tulvo.Tulvo.tunnel");
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.localizedDescription, c.text);
        // The message equals the redacted description, which shows that redaction leaves ordinary
        // texts alone.
        EXPECT_EQ(c.error.message(), c.text);
    }
    // Equality takes the detail into account, not just the kind.
    EXPECT_EQ(TunnelError::storeFailed("a"), TunnelError::storeFailed("a"));
    EXPECT_FALSE(TunnelError::storeFailed("a") == TunnelError::storeFailed("b"));
}

TEST(TunnelError, ForeignErrorsGetCode100AndARedactedText) {
    // A standard exception that is not a TunnelError, so it takes the shared foreign code and its
    // own what() text.
    const std::system_error io(EACCES, std::generic_category(), "open");
    const ProviderError e = TunnelError::nsError(io);
    EXPECT_EQ(e.code, 100);
    EXPECT_EQ(e.domain, "org.tulvo.Tulvo.tunnel");
    EXPECT_EQ(e.localizedDescription, io.what());

    // A detail quoting a key never reaches the system in the clear.
    const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    // The key sits in the detail of a TunnelError, so this covers redaction in the member nsError,
    // where the case above used the static one.
    const ProviderError r = TunnelError::invalidConfiguration("bad key " + key).nsError();
    EXPECT_EQ(r.localizedDescription.find(key), std::string::npos);
    EXPECT_NE(r.localizedDescription.find("(redacted)"), std::string::npos);
    // Passing through an exception_ptr must keep the tunnel error's own code 7 and not fall back
    // to 100.
    EXPECT_EQ(TunnelError::nsError(std::make_exception_ptr(TunnelError::cancelled())).code, 7);
}

// Passing a factor to next() replaces the random jitter, which makes the delays exact. They are
// counted in milliseconds.
TEST(Backoff, DoublesToTheCapAndJittersWithinBounds) {
    Backoff fixed;
    std::vector<long> delays;
    for (int i = 0; i < 8; ++i) delays.push_back(static_cast<long>(fixed.next(1.0).count()));
    // The base doubles from 5 s to 80 s; the next doubling would give 160 s and is held at 120 s.
    EXPECT_THAT(delays, ::testing::ElementsAre(5000, 10000, 20000, 40000, 80000, 120000, 120000, 120000));

    Backoff high;
    high.current = 100.0;
    EXPECT_EQ(high.next(1.2).count(), 120000);  // never over the cap
    // Doubling 100 would give 200, so the stored base is capped as well as the returned delay.
    EXPECT_EQ(high.current, 120.0);
    Backoff low;
    // The lowest factor shortens the first delay: 5 s times 0.8 is 4 s.
    EXPECT_EQ(low.next(0.8).count(), 4000);

    Backoff random;
    // Follows the expected base beside the object. It doubles without jitter, so a random factor
    // must not carry over into later delays.
    double base = Backoff::start;
    for (int i = 0; i < 200; ++i) {
        const auto d = random.next().count();
        // The base is in seconds, so 800 and 1200 stand for 0.8 and 1.2 in milliseconds. A base of
        // 5 allows 3999 to 6000, where the 1 taken off leaves room for truncation. At the cap the
        // range is 95999 to 120000.
        EXPECT_GE(d, static_cast<long>(base * 800) - 1);
        EXPECT_LE(d, std::min<long>(static_cast<long>(base * 1200), 120000));
        base = std::min(base * 2, 120.0);
    }
    random.reset();
    // After 200 rounds the base is at the cap, so this shows that reset returns it to the start
    // value.
    EXPECT_EQ(random.current, 5.0);
}

// A number without a wording of its own, negative ones included, must still give a text that shows
// the number.
TEST(StopReason, WordsForKnownAndUnknownReasons) {
    EXPECT_EQ(stopReasonText(0), "no reason given");
    EXPECT_EQ(stopReasonText(1), "stopped by user");
    EXPECT_EQ(stopReasonText(10), "configuration removed");
    EXPECT_EQ(stopReasonText(11), "superseded by another configuration");
    EXPECT_EQ(stopReasonText(17), "internal error");
    EXPECT_EQ(stopReasonText(42), "reason 42");
    EXPECT_EQ(stopReasonText(-1), "reason -1");
}

}  // namespace
}  // namespace tulvo
