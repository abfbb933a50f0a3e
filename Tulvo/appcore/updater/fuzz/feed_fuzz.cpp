// Any bytes as an update feed: a valid item or a PackageError, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Tulvo/appcore/updater/UpdatePackage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto item =
            tulvo::appcore::updater::parseFeed(std::string_view(reinterpret_cast<const char*>(data), size));
        if (item.build == 0 || item.size == 0 || item.version.empty()) __builtin_trap();
    } catch (const tulvo::appcore::updater::PackageError&) {
    }
    return 0;
}
