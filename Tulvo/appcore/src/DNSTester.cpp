/*
 * Times the lookup of a host name and words the outcome. resolve runs resolveNow on a worker
 * thread, because getaddrinfo blocks until it has an answer. The result carries the elapsed time
 * in either case, with distinct numeric addresses on success or the system's reason on failure.
 * dnsResultText turns it into text for display or for speech.
 */
#include "Tulvo/appcore/DNSTester.hpp"

#include <sys/socket.h>
#include <time.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "Background.hpp"
#include "Text.hpp"
#include "Tulvo/appcore/system/RouteTable.hpp"
#include "Tulvo/backend/CurrentLocale.hpp"
#include "Tulvo/unicode/Unicode.hpp"

namespace tulvo::appcore {

namespace {

// This clock is not moved by changes to the wall clock, so the difference of two readings cannot
// turn negative. 2 s and 500000000 ns give 2500.0.
double bootTimeMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// "12 ms" or "12 milliseconds" in the current locale.
std::string durationText(double milliseconds, bool wide) {
    // 12.5 becomes 13, and anything under half a millisecond shows as 0.
    const double whole = std::round(milliseconds);  // halves away from zero
    UErrorCode status = U_ZERO_ERROR;
    icu::MeasureFormat format(backend::currentLocale(), wide ? UMEASFMT_WIDTH_WIDE : UMEASFMT_WIDTH_SHORT,
                              status);
    icu::MeasureUnit* unit = icu::MeasureUnit::createMillisecond(status);
    // Without ICU's formatter the text falls back to English, with the singular for exactly 1. The
    // unit has not been handed to a Measure yet, so it must be deleted here.
    if (U_FAILURE(status) || !unit) {
        delete unit;
        const long long n = static_cast<long long>(whole);
        return std::to_string(n) + (wide ? (n == 1 ? " millisecond" : " milliseconds") : " ms");
    }
    icu::Measure measure(icu::Formattable(whole), unit, status);  // adopts the unit
    icu::UnicodeString out;
    icu::FieldPosition position;
    format.formatMeasures(&measure, 1, out, position, status);
    return unicode::toUTF8(out);
}

}  // namespace

namespace DNSTester {

// A given resolver is called in place of getaddrinfo, and the list it returns must be one that
// freeaddrinfo can release. The clock is read right around the call, so converting the addresses
// does not count.
Result resolveNow(const std::string& name, const Resolver& resolver) {
    addrinfo hints{};
    // Without a socket type getaddrinfo lists the same address once for each type; asking for one
    // avoids that.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const double start = bootTimeMilliseconds();
    const int status = resolver ? resolver(name.c_str(), &hints, &list)
                                : ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    const double end = bootTimeMilliseconds();
    Result result{name, {}, end - start, std::nullopt};
    if (status == 0 && list) {
        for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
            char host[1025] = {};
            // NI_NUMERICHOST gives the address as digits and avoids a reverse lookup. An entry
            // that cannot be converted is skipped, so a successful result may have no answers.
            if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, host, sizeof host, nullptr, 0,
                              NI_NUMERICHOST) != 0)
                continue;
            const std::string address = system::RouteTable::string(
                std::span(reinterpret_cast<const std::uint8_t*>(host), sizeof host));
            // Drops repeats but keeps the resolver's order, which sorting would lose.
            if (std::find(result.answers.begin(), result.answers.end(), address) == result.answers.end())
                result.answers.push_back(address);
        }
        ::freeaddrinfo(list);
        return result;
    }
    // A resolver may report failure and still have set a list, which is released here too.
    if (list) ::freeaddrinfo(list);
    result.error = ::gai_strerror(status);
    return result;
}

// The lambda holds its own copy of the name, so the worker does not depend on this coroutine's
// frame.
QCoro::Task<Result> resolve(std::string name) {
    auto looking = detail::onWorkerThread([name] { return resolveNow(name); });
    Result result = co_await looking;
    co_return result;
}

}  // namespace DNSTester

std::string dnsResultText(const DNSTester::Result& result, bool spoken) {
    const QString duration = backend::qs(durationText(result.milliseconds, spoken));
    // arg() with several strings fills all placeholders in one pass, so a "%2" inside a host name
    // is left as it is.
    if (result.error) {
        //: Diagnostics window, DNS test result when the lookup failed: the host name, the reason, then
        //: how long it took, such as “12 ms”.
        return backend::utf8(QCoreApplication::translate("Tulvo", "%1: %2 (%3)")
                                 .arg(backend::qs(result.name), backend::qs(*result.error), duration));
    }
    //: Diagnostics window, DNS test result: the host name, then how long the lookup took, such as
    //: “12 ms”. The addresses follow on separate lines.
    std::string out = backend::utf8(
        QCoreApplication::translate("Tulvo", "%1 (%2)").arg(backend::qs(result.name), duration));
    out += "\n";
    // Newlines go between answers only. Two answers a and b for "host" after 12 ms give "host (12
    // ms)", "a" and "b" on three lines with no newline at the end.
    for (std::size_t i = 0; i < result.answers.size(); ++i) {
        if (i) out += "\n";
        out += result.answers[i];
    }
    return out;
}

}  // namespace tulvo::appcore
