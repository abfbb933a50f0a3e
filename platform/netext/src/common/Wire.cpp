/*
 * Turns untrusted line text into checked C++ values and back, and cuts a byte stream into lines.
 * Incoming text goes from LineBuffer to parseObject, then through Reader and the ...From
 * functions, which throw ProtocolError at the first bad field. Outgoing values go through the
 * toJson overloads, then dump, which yields one line. The key names and limits form a contract
 * between each toJson and its ...From partner, so a change to one needs the same change in the
 * other. LineBuffer alone keeps state between calls.
 */
#include "Wire.hpp"

#include "TulvoKit/encoding/Base64.hpp"

#include <limits>

namespace tulvo::netext::wire {

namespace {

// Depth of [ and { outside strings; nlohmann parses iteratively, but we never want to walk or
// keep documents nested deeper than our own shapes.
bool nestingWithin(std::string_view text, std::size_t limit) {
    // Only counts brackets and leaves validity to the parser. With limit 2, "[[1]]" passes, while
    // "[[[" is refused at its third bracket.
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is skipped whatever it is, so an escaped quote does
            // not end the string and brackets behind it stay uncounted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned
            // count to a huge value, which would make the next opening bracket fail the limit.
            --depth;
        }
    }
    return true;
}

const char* actionName(OnDemandRuleAction action) {
    switch (action) {
        case OnDemandRuleAction::connect:
            return "connect";
        case OnDemandRuleAction::disconnect:
            return "disconnect";
        case OnDemandRuleAction::ignore:
            return "ignore";
    }
    // Reached when the value is none of the enumerators, for example after a cast; the text sent
    // is still one that onDemandRuleFrom accepts.
    return "ignore";
}

}  // namespace

Json parseObject(std::string_view line) {
    // The parser stops at a NUL byte as if the text ended there; JSON text never holds one (not
    // even inside a string), so a line that does is not one JSON value.
    if (line.find('\0') != std::string_view::npos) throw ProtocolError("the message is not valid JSON");
    // Must come before the parse, so that no deeply nested document is ever built; destroying or
    // walking one costs resources too.
    if (!nestingWithin(line, maxNesting)) throw ProtocolError("the message nests too deeply");
    // The last argument turns exceptions off: bad text gives a discarded value, which the next
    // line turns into a ProtocolError, so callers see one exception type for bad input.
    Json value = Json::parse(line.begin(), line.end(), nullptr, false);
    if (value.is_discarded()) throw ProtocolError("the message is not valid JSON");
    if (!value.is_object()) throw ProtocolError("the message is not a JSON object");
    return value;
}

// Indent -1 keeps the output on one line, and newlines inside strings are escaped, so the result
// can be framed by a newline. With the replace handler, invalid UTF-8 becomes U+FFFD instead of
// making dump throw.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Refusing a non-object here lets the other methods look up keys without checking again. The
// context is used for error text; when it is empty the value is called "the message".
Reader::Reader(const Json& value, std::string context) : value_(value), context_(std::move(context)) {
    if (!value_.is_object())
        throw ProtocolError((context_.empty() ? std::string("the message") : context_) +
                            " must be an object");
}

// Always throws. The getters rely on this: they dereference their iterator right after a
// failed-check line, with no return in between.
void Reader::fail(const char* key, const char* rule) const {
    throw ProtocolError(field(key) + " " + rule);
}

// True for a key that holds null as well, so callers that treat null as absent must also ask
// isNull.
bool Reader::has(const char* key) const {
    return value_.contains(key);
}

bool Reader::isNull(const char* key) const {
    auto it = value_.find(key);
    return it != value_.end() && it->is_null();
}

// The limit counts UTF-8 bytes after unescaping, not characters: "é" uses two.
std::string Reader::string(const char* key, std::size_t maxBytes) const {
    auto it = value_.find(key);
    if (it == value_.end()) fail(key, "is missing");
    if (!it->is_string()) fail(key, "must be a string");
    const auto& s = it->get_ref<const std::string&>();
    if (s.size() > maxBytes) fail(key, "is too long");
    return s;
}

// Absent and null both give nullopt, but a present value of the wrong type or length still throws
// through string(). The other optional getters follow the same rule.
std::optional<std::string> Reader::optionalString(const char* key, std::size_t maxBytes) const {
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return std::nullopt;
    return string(key, maxBytes);
}

bool Reader::boolean(const char* key) const {
    auto it = value_.find(key);
    if (it == value_.end()) fail(key, "is missing");
    if (!it->is_boolean()) fail(key, "must be true or false");
    return it->get<bool>();
}

std::optional<bool> Reader::optionalBoolean(const char* key) const {
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return std::nullopt;
    return boolean(key);
}

std::int64_t Reader::integer(const char* key, std::int64_t min, std::int64_t max) const {
    auto it = value_.find(key);
    if (it == value_.end()) fail(key, "is missing");
    std::int64_t v = 0;
    // This test must come first: nlohmann stores non-negative parsed integers as unsigned, and
    // is_number_integer is true for them too. The second branch is therefore left with signed
    // values.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        // Checked before the cast, which would turn 9223372036854775808 into a negative number
        // that might then pass the range test.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(key, "is out of range");
        v = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
        v = it->get<std::int64_t>();
    } else {
        // Floating-point values end here even when they are whole, so 3.0 is refused just as 3.5
        // is.
        fail(key, "must be an integer");
    }
    // Both bounds are inclusive.
    if (v < min || v > max) fail(key, "is out of range");
    return v;
}

std::optional<std::int64_t> Reader::optionalInteger(const char* key, std::int64_t min,
                                                    std::int64_t max) const {
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return std::nullopt;
    return integer(key, min, max);
}

Reader Reader::object(const char* key) const {
    auto it = value_.find(key);
    if (it == value_.end()) fail(key, "is missing");
    if (!it->is_object()) fail(key, "must be an object");
    // The child carries its path as context, so an error deep inside names the whole way to the
    // field.
    return Reader(*it, field(key));
}

std::optional<Reader> Reader::optionalObject(const char* key) const {
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return std::nullopt;
    return object(key);
}

// Returns a reference into the parsed document, not a copy; it must not outlive that document.
// Elements are unchecked beyond their number, so the caller validates each one.
const Json& Reader::array(const char* key, std::size_t maxItems) const {
    auto it = value_.find(key);
    if (it == value_.end()) fail(key, "is missing");
    if (!it->is_array()) fail(key, "must be an array");
    if (it->size() > maxItems) fail(key, "has too many items");
    return *it;
}

std::string arrayString(const Json& element, const std::string& field, std::size_t maxBytes) {
    if (!element.is_string()) throw ProtocolError(field + " must hold strings");
    const auto& s = element.get_ref<const std::string&>();
    if (s.size() > maxBytes) throw ProtocolError(field + " holds a string that is too long");
    return s;
}

std::vector<std::string> Reader::stringArray(const char* key, std::size_t maxItems,
                                             std::size_t maxBytes) const {
    std::vector<std::string> out;
    // One bad element throws and discards the whole list; a partial result is never returned.
    for (const auto& e : array(key, maxItems)) out.push_back(arrayString(e, field(key), maxBytes));
    return out;
}

std::optional<std::vector<std::string>> Reader::optionalStringArray(const char* key, std::size_t maxItems,
                                                                    std::size_t maxBytes) const {
    if (!has(key) || isNull(key)) return std::nullopt;
    return stringArray(key, maxItems, maxBytes);
}

Json toJson(const Error& error) {
    return Json{{"domain", error.domain}, {"code", error.code}, {"message", error.localizedDescription}};
}

Error errorFrom(const Reader& r) {
    Error e;
    e.domain = r.string("domain");
    // The full 64-bit range is allowed, so only the type and the fit into int64 are checked.
    e.code =
        r.integer("code", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    e.localizedDescription = r.string("message", 65536);
    return e;
}

Json toJson(const Dictionary& dictionary) {
    // Starts as an object so that an empty dictionary becomes {} and not null, which
    // dictionaryFrom would refuse.
    Json out = Json::object();
    for (const auto& entry : dictionary) {
        std::visit([&](const auto& v) { out[entry.first] = v; }, entry.second);
    }
    return out;
}

Dictionary dictionaryFrom(const Json& value, const std::string& field) {
    if (!value.is_object()) throw ProtocolError(field + " must be an object");
    // Checked before any entry is copied.
    if (value.size() > maxDictionaryEntries) throw ProtocolError(field + " has too many entries");
    Dictionary out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key().size() > 256) throw ProtocolError(field + " has a key that is too long");
        const Json& v = it.value();
        // The JSON type picks the stored type: true becomes bool, 1 becomes int64 and 1.0 becomes
        // double. As in Reader::integer, the unsigned test has to precede the signed one.
        if (v.is_boolean()) {
            out.emplace(it.key(), v.get<bool>());
        } else if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw ProtocolError(field + " holds a number out of range");
            out.emplace(it.key(), static_cast<std::int64_t>(u));
        } else if (v.is_number_integer()) {
            out.emplace(it.key(), v.get<std::int64_t>());
        } else if (v.is_number_float()) {
            out.emplace(it.key(), v.get<double>());
        } else if (v.is_string()) {
            if (v.get_ref<const std::string&>().size() > maxLongText)
                throw ProtocolError(field + " holds a text that is too long");
            out.emplace(it.key(), v.get<std::string>());
        } else {
            // Null, arrays and objects land here, so a dictionary is always flat.
            throw ProtocolError(field + " may hold only strings, numbers and true or false");
        }
    }
    return out;
}

// The action travels as a word but interfaceTypeMatch as its enumerator's number, so renumbering
// that enum changes the wire format.
Json toJson(const OnDemandRule& rule) {
    return Json{{"action", actionName(rule.action)},
                {"interfaceTypeMatch", static_cast<int>(rule.interfaceTypeMatch)},
                {"ssidMatch", rule.ssidMatch}};
}

OnDemandRule onDemandRuleFrom(const Reader& r) {
    OnDemandRule rule;
    auto action = r.string("action");
    if (action == "connect") {
        rule.action = OnDemandRuleAction::connect;
    } else if (action == "disconnect") {
        rule.action = OnDemandRuleAction::disconnect;
    } else if (action == "ignore") {
        rule.action = OnDemandRuleAction::ignore;
    } else {
        // Relies on fail() throwing; otherwise the rule would go on with its default action.
        r.fail("action", "must be connect, disconnect or ignore");
    }
    // The range makes the cast yield 0 to 3 only; an enumerator with a higher value needs a higher
    // bound here.
    rule.interfaceTypeMatch = static_cast<InterfaceTypeMatch>(r.integer("interfaceTypeMatch", 0, 3));
    // An SSID is at most 32 bytes.
    rule.ssidMatch = r.has("ssidMatch") ? r.stringArray("ssidMatch", 64, 32) : std::vector<std::string>{};
    return rule;
}

Json toJson(const TunnelProviderProtocol& protocol) {
    return Json{{"providerBundleIdentifier", protocol.providerBundleIdentifier},
                {"serverAddress", protocol.serverAddress},
                {"providerConfiguration", toJson(protocol.providerConfiguration)}};
}

TunnelProviderProtocol protocolFrom(const Reader& r) {
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = r.string("providerBundleIdentifier", 255);
    p.serverAddress = r.optionalString("serverAddress").value_or("");
    // The has() test guards at(), which would throw nlohmann's own exception for a missing key.
    // Absent or null leaves the default configuration in place.
    if (r.has("providerConfiguration") && !r.isNull("providerConfiguration"))
        p.providerConfiguration =
            dictionaryFrom(r.json().at("providerConfiguration"), r.field("providerConfiguration"));
    return p;
}

Json toJson(const Configuration& c) {
    Json out{{"identifier", c.identifier},
             {"localizedDescription", c.localizedDescription},
             {"isEnabled", c.isEnabled},
             {"isOnDemandEnabled", c.isOnDemandEnabled},
             {"isProfileInstalled", c.isProfileInstalled}};
    // An unset optional is left out, while an empty rule list is sent as []. The reader keeps the
    // two apart.
    if (c.onDemandRules) {
        Json rules = Json::array();
        for (const auto& rule : *c.onDemandRules) rules.push_back(toJson(rule));
        out["onDemandRules"] = std::move(rules);
    }
    if (c.protocolConfiguration) out["protocol"] = toJson(*c.protocolConfiguration);
    return out;
}

Configuration configurationFrom(const Reader& r) {
    Configuration c;
    c.identifier = r.optionalString("identifier", 64).value_or("");
    c.localizedDescription = r.optionalString("localizedDescription").value_or("");
    // The two enabled flags are required; isProfileInstalled may be absent and then counts as
    // false.
    c.isEnabled = r.boolean("isEnabled");
    c.isOnDemandEnabled = r.boolean("isOnDemandEnabled");
    c.isProfileInstalled = r.optionalBoolean("isProfileInstalled").value_or(false);
    if (r.has("onDemandRules") && !r.isNull("onDemandRules")) {
        std::vector<OnDemandRule> rules;
        const auto& list = r.array("onDemandRules", 64);
        // The index goes into the context, so an error in the third rule points at
        // onDemandRules[2].
        for (std::size_t i = 0; i < list.size(); ++i)
            rules.push_back(
                onDemandRuleFrom(Reader(list[i], r.field("onDemandRules") + "[" + std::to_string(i) + "]")));
        c.onDemandRules = std::move(rules);
    }
    if (auto p = r.optionalObject("protocol")) c.protocolConfiguration = protocolFrom(*p);
    return c;
}

Json toJson(const TunnelNetworkSettings& s) {
    Json out{{"tunnelRemoteAddress", s.tunnelRemoteAddress}};
    if (s.ipv4Settings) {
        // An explicit array makes an empty route list go out as []; a default Json would be null,
        // which settingsFrom rejects because it requires an array.
        Json routes = Json::array();
        for (const auto& r : s.ipv4Settings->includedRoutes)
            routes.push_back({{"destinationAddress", r.destinationAddress},
                              {"destinationSubnetMask", r.destinationSubnetMask}});
        out["ipv4"] = {{"addresses", s.ipv4Settings->addresses},
                       {"subnetMasks", s.ipv4Settings->subnetMasks},
                       {"includedRoutes", std::move(routes)}};
    }
    if (s.ipv6Settings) {
        Json routes = Json::array();
        for (const auto& r : s.ipv6Settings->includedRoutes)
            routes.push_back({{"destinationAddress", r.destinationAddress},
                              {"destinationNetworkPrefixLength", r.destinationNetworkPrefixLength}});
        out["ipv6"] = {{"addresses", s.ipv6Settings->addresses},
                       {"networkPrefixLengths", s.ipv6Settings->networkPrefixLengths},
                       {"includedRoutes", std::move(routes)}};
    }
    if (s.dnsSettings) {
        Json dns{{"servers", s.dnsSettings->servers}};
        if (s.dnsSettings->searchDomains) dns["searchDomains"] = *s.dnsSettings->searchDomains;
        if (s.dnsSettings->matchDomains) dns["matchDomains"] = *s.dnsSettings->matchDomains;
        out["dns"] = std::move(dns);
    }
    if (s.mtu) out["mtu"] = *s.mtu;
    return out;
}

TunnelNetworkSettings settingsFrom(const Reader& r) {
    TunnelNetworkSettings s;
    s.tunnelRemoteAddress = r.string("tunnelRemoteAddress", 255);
    // Absent or null leaves ipv4Settings unset. Once the object is present, all three of its lists
    // are required, though each may be empty.
    if (auto v4 = r.optionalObject("ipv4")) {
        IPv4Settings ip;
        ip.addresses = v4->stringArray("addresses", 256, 64);
        ip.subnetMasks = v4->stringArray("subnetMasks", 256, 64);
        const auto& routes = v4->array("includedRoutes");
        for (std::size_t i = 0; i < routes.size(); ++i) {
            Reader route(routes[i], v4->field("includedRoutes") + "[" + std::to_string(i) + "]");
            ip.includedRoutes.push_back(
                {route.string("destinationAddress", 64), route.string("destinationSubnetMask", 64)});
        }
        s.ipv4Settings = std::move(ip);
    }
    if (auto v6 = r.optionalObject("ipv6")) {
        IPv6Settings ip;
        ip.addresses = v6->stringArray("addresses", 256, 64);
        for (const auto& e : v6->array("networkPrefixLengths", 256)) {
            // Elements are not object members, so Reader::integer cannot read them. An unsigned
            // value above the int64 maximum converts to a negative number, for example
            // 18446744073709551615 to -1, and is caught by the lower bound.
            if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 128)
                throw ProtocolError(v6->field("networkPrefixLengths") + " must hold integers from 0 to 128");
            ip.networkPrefixLengths.push_back(static_cast<int>(e.get<std::int64_t>()));
        }
        const auto& routes = v6->array("includedRoutes");
        for (std::size_t i = 0; i < routes.size(); ++i) {
            Reader route(routes[i], v6->field("includedRoutes") + "[" + std::to_string(i) + "]");
            ip.includedRoutes.push_back(
                {route.string("destinationAddress", 64),
                 static_cast<int>(route.integer("destinationNetworkPrefixLength", 0, 128))});
        }
        s.ipv6Settings = std::move(ip);
    }
    if (auto dns = r.optionalObject("dns")) {
        DNSSettings d;
        d.servers = dns->stringArray("servers", 64, 64);
        // An absent list stays nullopt and an empty one becomes an engaged empty vector, so the
        // difference survives a round trip.
        d.searchDomains = dns->optionalStringArray("searchDomains", 256, 255);
        d.matchDomains = dns->optionalStringArray("matchDomains", 256, 255);
        s.dnsSettings = std::move(d);
    }
    // The upper bound makes the narrowing to 16 bits lossless. An mtu of 0 is stored, which
    // differs from leaving it unset.
    if (auto mtu = r.optionalInteger("mtu", 0, 65535)) s.mtu = static_cast<std::uint16_t>(*mtu);
    return s;
}

Json toJson(const ExtensionProperties& p) {
    return Json{{"bundleIdentifier", p.bundleIdentifier},
                {"bundleShortVersion", p.bundleShortVersion},
                {"bundleVersion", p.bundleVersion},
                {"isEnabled", p.isEnabled},
                {"isAwaitingUserApproval", p.isAwaitingUserApproval},
                {"isUninstalling", p.isUninstalling}};
}

// Every key is required, so a sender that omits one has the whole entry refused.
ExtensionProperties propertiesFrom(const Reader& r) {
    ExtensionProperties p;
    p.bundleIdentifier = r.string("bundleIdentifier", 255);
    p.bundleShortVersion = r.string("bundleShortVersion", 255);
    p.bundleVersion = r.string("bundleVersion", 255);
    p.isEnabled = r.boolean("isEnabled");
    p.isAwaitingUserApproval = r.boolean("isAwaitingUserApproval");
    p.isUninstalling = r.boolean("isUninstalling");
    return p;
}

std::string encodeBytes(const Bytes& bytes) {
    return base64Encode(bytes);
}

Bytes decodeBytes(const std::string& text, const std::string& field) {
    auto bytes = base64Decode(text);
    if (!bytes) throw ProtocolError(field + " must be base64");
    // Returning *bytes plainly would copy the buffer, since it is a part of the local and not the
    // local itself.
    return std::move(*bytes);
}

// Applies no limit; maxLine_ is enforced in next(). Call next() until it returns none between
// appends, or the buffer keeps growing.
void LineBuffer::append(const char* data, std::size_t size) {
    data_.append(data, size);
}

void LineBuffer::dropTaken() {
    if (offset_ == data_.size()) {
        data_.clear();
        // Erasing after every line would move the remaining bytes each time. Waiting until over 64
        // KiB and over half is consumed means fewer bytes are moved than were taken: with 200000
        // bytes held, nothing happens at offset 70000, but at 110000 the last 90000 are moved.
        offset_ = 0;
    } else if (offset_ > (64 << 10) && offset_ > data_.size() / 2) {
        data_.erase(0, offset_);
        offset_ = 0;
    }
}

LineBuffer::Next LineBuffer::next(std::string& line) {
    for (;;) {
        // A view into data_, so it must not be used after dropTaken(), which may clear or shift
        // the string.
        const std::string_view rest = std::string_view(data_).substr(offset_);
        const std::size_t nl = rest.find('\n');
        // The rest of a line already reported as oversized is thrown away up to its newline,
        // without a second report.
        if (discarding_) {
            if (nl == std::string_view::npos) {
                offset_ = data_.size();
                dropTaken();
                return Next::none;
            }
            discarding_ = false;
            offset_ += nl + 1;
            continue;
        }
        if (nl == std::string_view::npos) {
            // An unfinished line is given up as soon as it is too long, so memory stays bounded.
            // With maxLine_ 10, ten bytes without a newline wait for more, and eleven return
            // oversized.
            if (rest.size() > maxLine_) {
                offset_ = data_.size();
                dropTaken();
                discarding_ = true;
                return Next::oversized;
            }
            dropTaken();
            return Next::none;
        }
        offset_ += nl + 1;
        // The newline has been found and skipped, so discarding_ stays off and the next line is
        // read normally. A trailing '\r' counts here: at maxLine_ 10, ten characters plus '\r' are
        // too long.
        if (nl > maxLine_) {
            dropTaken();
            return Next::oversized;
        }
        // Copied before dropTaken() can invalidate the view.
        line.assign(rest.substr(0, nl));
        dropTaken();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines, including a lone "\r\n", are skipped silently and the loop looks for the
        // next one.
        if (!line.empty()) return Next::line;
    }
}

void LineBuffer::feed(const char* data, std::size_t size, const std::function<void(std::string_view)>& onLine,
                      const std::function<void()>& onOversized) {
    append(data, size);
    // Reused for each line, so the view passed to onLine is valid only during that call. A line is
    // consumed before its callback runs: if the callback throws, later lines stay buffered for the
    // next call.
    std::string line;
    for (;;) {
        switch (next(line)) {
            case Next::none:
                return;
            case Next::line:
                onLine(line);
                break;
            case Next::oversized:
                onOversized();
                break;
        }
    }
}

}  // namespace tulvo::netext::wire
