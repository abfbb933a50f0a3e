/*
 * Runs ParsedTunnels through a sequence of loads on one shared instance and counts how often its
 * parse callback is called. Each load passes every listed tunnel to parse and then calls
 * finishLoad, after which the size must equal the length of that load's list. The cases build on
 * the entries left by the ones before them, so they cannot be reordered or run alone.
 */
#include "ParsedTunnels.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tulvo::appcore {
namespace {

backend::BackendTunnel tunnel(const UUID& id, std::string name, std::string text, bool profile = false) {
    return backend::BackendTunnel{
        id, std::move(name), std::move(text), {}, TunnelSummary::State::disconnected, profile};
}

// A load parses a tunnel again only when its name, origin or text changed since the last load
// that listed it.
TEST(ParsedTunnelsTest, ALoadParsesOnlyWhatChanged) {
    const UUID a, b;
    ParsedTunnels parsed;
    int made = 0;
    auto load = [&](const std::vector<backend::BackendTunnel>& list) {
        std::vector<std::optional<std::string>> errors;
        for (const backend::BackendTunnel& value : list) {
            // The callback writes the name and text it was made from into parseError, so a stale
            // entry shows as a wrong string even when the count is right.
            errors.push_back(
                parsed
                    .parse(value,
                           [&] {
                               ++made;
                               return ParsedTunnels::Parse{std::nullopt, value.name + ": " + value.wgQuick};
                           })
                    .parseError);
        }
        parsed.finishLoad();
        return errors;
    };
    struct Case {
        const char* what;
        std::vector<backend::BackendTunnel> list;
        int parses;
        std::vector<std::optional<std::string>> errors;
    };
    // With "one, edited" only A differs, so one parse runs and B's error comes from the kept
    // entry. Going back to "one" in the last case parses again, because an entry holds just its
    // latest text.
    const std::vector<Case> cases{
        {"first load", {tunnel(a, "A", "one"), tunnel(b, "B", "two")}, 2, {"A: one", "B: two"}},
        {"nothing changed", {tunnel(a, "A", "one"), tunnel(b, "B", "two")}, 0, {"A: one", "B: two"}},
        {"a new text",
         {tunnel(a, "A", "one, edited"), tunnel(b, "B", "two")},
         1,
         {"A: one, edited", "B: two"}},
        {"a new name",
         {tunnel(a, "A", "one, edited"), tunnel(b, "Bee", "two")},
         1,
         {"A: one, edited", "Bee: two"}},
        {"now from a profile",
         {tunnel(a, "A", "one, edited", true), tunnel(b, "Bee", "two")},
         1,
         {"A: one, edited", "Bee: two"}},
        {"B gone", {tunnel(a, "A", "one, edited", true)}, 0, {"A: one, edited"}},
        {"B back: parsed again",
         {tunnel(a, "A", "one, edited", true), tunnel(b, "Bee", "two")},
         1,
         {"A: one, edited", "Bee: two"}},
        {"the same text as an earlier one",
         {tunnel(a, "A", "one", true), tunnel(b, "Bee", "two")},
         1,
         {"A: one", "Bee: two"}},
    };
    for (const Case& c : cases) {
        // The counter restarts for each case, while parsed carries over.
        made = 0;
        EXPECT_EQ(load(c.list), c.errors) << c.what;
        EXPECT_EQ(made, c.parses) << c.what;
        EXPECT_EQ(parsed.size(), c.list.size()) << c.what;
    }
}

}  // namespace
}  // namespace tulvo::appcore
