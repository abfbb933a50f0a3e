// Any bytes as an update archive: entries with plain relative paths inside the input, or a
// PackageError, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Tulvo/appcore/updater/UpdatePackage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    try {
        for (const auto& entry : tulvo::appcore::updater::readArchive(input)) {
            if (entry.path.empty() || entry.path.front() == '/' || entry.path.find("..") == 0)
                __builtin_trap();
            if (!entry.contents.empty() &&
                (entry.contents.data() < data || entry.contents.data() + entry.contents.size() > data + size))
                __builtin_trap();
        }
    } catch (const tulvo::appcore::updater::PackageError&) {
    }
    return 0;
}
