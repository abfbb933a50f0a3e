#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "TulvoTunnel/ConfigStore.hpp"
#include "TulvoTunnel/EventLog.hpp"
#include "TulvoTunnel/TunnelError.hpp"

namespace tulvo {

// Where a start's configuration text comes from: the profile's payload, the app's start
// options, or the provider's stored copy.
namespace ConfigSource {

// A string-keyed dictionary (start options, provider configuration). Strings, Booleans and data
// (a JSON binary value) are the values that count.
using Dictionary = nlohmann::json;

struct Loaded {
    std::string wgQuick;
    std::string name;
    friend bool operator==(const Loaded&, const Loaded&) = default;
};

struct StoredOnly {
    friend bool operator==(const StoredOnly&, const StoredOnly&) = default;
};

// start(Loaded), failed(TunnelError) or storedOnly.
using Outcome = std::variant<Loaded, TunnelError, StoredOnly>;

Outcome resolve(const std::optional<Dictionary>& providerConfiguration,
                const std::optional<Dictionary>& options, const std::optional<std::string>& serverAddress,
                const std::optional<ConfigStore>& store, EventLog& events);

// Writes the text as the stored copy, or deletes the copy without a text. Throws the store's error.
void storeOrDelete(const std::optional<std::string>& text, const UUID& id, const ConfigStore& store);

std::string tunnelName(const std::optional<std::string>& tunnelID,
                       const std::optional<std::string>& serverAddress);

// The configuration text of a dictionary value: a string, or data that is UTF-8, that is not
// blank. Returned untrimmed.
std::optional<std::string> configText(const Dictionary* value);

}  // namespace ConfigSource

}  // namespace tulvo
