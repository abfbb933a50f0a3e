/*
 * Derives the policy from forced preferences supplied by a callback, and converts it to text and
 * JSON. The managed key is read first and decides whether the other two are read.
 */
#include "TulvoKit/ManagedPolicy.hpp"

#include "TulvoKit/Json.hpp"

namespace tulvo {

ManagedPolicy ManagedPolicy::fromForcedPreferences(
    const std::function<ForcedPreference(std::string_view key)>& read) {
    const auto managed = read(ManagedPolicyKey::managed);
    // Any other result counts as managed, including a value of the wrong type.
    if (managed == ForcedPreference::absent || managed == ForcedPreference::forcedFalse) return standalone;
    // A wrongly typed setting always ends on the restrictive side.
    const auto allowed = [&](std::string_view key) {
        const auto value = read(key);
        // Absent permits and so does forced true; whatever else the callback returns denies.
        return value == ForcedPreference::absent || value == ForcedPreference::forcedTrue;
    };
    const bool allowUserToggle = allowed(ManagedPolicyKey::allowUserToggle);
    const bool allowUpdates = allowed(ManagedPolicyKey::allowUpdates);
    // Three bools matched by position, so their order must follow the struct.
    return ManagedPolicy{true, allowUserToggle, allowUpdates};
}

std::ostream& operator<<(std::ostream& out, const ManagedPolicy& value) {
    return out << "ManagedPolicy(isManaged " << value.isManaged << ", allowUserToggle "
               << value.allowUserToggle << ", allowUpdates " << value.allowUpdates << ")";
}

namespace json {

Value Coding<ManagedPolicy>::encode(const ManagedPolicy& value) {
    Value object = Value::object();
    object["isManaged"] = value.isManaged;
    object["allowUserToggle"] = value.allowUserToggle;
    object["allowUpdates"] = value.allowUpdates;
    return object;
}

// All three keys are required, so the decoder fills in no default.
ManagedPolicy Coding<ManagedPolicy>::decode(const Decoder& d) {
    const auto object = d.object();
    const auto isManaged = object.decode<bool>("isManaged");
    const auto allowUserToggle = object.decode<bool>("allowUserToggle");
    const auto allowUpdates = object.decode<bool>("allowUpdates");
    return ManagedPolicy{isManaged, allowUserToggle, allowUpdates};
}

}  // namespace json
}  // namespace tulvo
