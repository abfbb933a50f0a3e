// Every reader of a line that crosses a process boundary, on arbitrary bytes.
#include "../../src/common/Wire.hpp"
#include "ConfigurationRegistry.hpp"
#include "Store.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

using namespace tulvo::netext::wire;

// Nothing is asserted. A finding is a crash, a sanitizer report or an exception other than
// ProtocolError, which is the one refusal the readers may use.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto doc = parseObject(text);
        Reader r(doc, "");
        // Each reader has its own try, so a refused "configuration" does not keep "settings" from
        // being read.
        for (const char* key : {"configuration", "settings", "error", "properties"}) {
            if (auto o = r.optionalObject(key)) {
                try {
                    if (std::string(key) == "configuration") configurationFrom(*o);
                    if (std::string(key) == "settings") settingsFrom(*o);
                    if (std::string(key) == "error") errorFrom(*o);
                    if (std::string(key) == "properties") propertiesFrom(*o);
                } catch (const ProtocolError&) {
                }
            }
        }
        if (r.has("options")) dictionaryFrom(doc.at("options"), "options");
        if (auto d = r.optionalString("data", maxLongText)) decodeBytes(*d, "data");
    } catch (const ProtocolError&) {
    }
    try {
        // Outside the first try, so it also gets texts that parseObject refused.
        tulvo::netd::profileFrom(text, "fuzz.json", tulvo::TulvoIdentifiers::extensionBundleID);
    } catch (const ProtocolError&) {
    }
    // A profile's text as others see it.
    (void)tulvo::netd::withoutSecretKeys(text);
    // The framing, in pieces as they may arrive.
    LineBuffer lines(64);
    std::string line;
    // 20 bytes arrive as 7, 7 and 6, so lines are cut at odd places and long ones build up towards
    // the limit of 64.
    for (std::size_t at = 0; at < text.size(); at += 7) {
        lines.append(text.data() + at, std::min<std::size_t>(7, text.size() - at));
        // Draining goes on until the buffer has nothing to give; other results do not end it.
        while (lines.next(line) != LineBuffer::Next::none) {
        }
    }
    return 0;
}
