// Every reader of a line that crosses a process boundary, on arbitrary bytes.
#include "../../src/common/Wire.hpp"
#include "Store.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace tulvo::netext::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto doc = parseObject(text);
        Reader r(doc, "");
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
        tulvo::netd::profileFrom(text, "fuzz.json", tulvo::TulvoIdentifiers::extensionBundleID);
    } catch (const ProtocolError&) {
    }
    LineBuffer lines(64);
    lines.feed(
        text.data(), text.size(), [](std::string_view) {}, [] {});
    return 0;
}
