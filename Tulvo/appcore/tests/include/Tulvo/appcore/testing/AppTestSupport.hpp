#pragma once
// What the tests of the app model and its neighbours share beyond the store's support: an
// application host and a clipboard that record, and a configuration the checks find nothing in.

#include <optional>
#include <string>
#include <vector>

#include "Tulvo/appcore/ApplicationHost.hpp"

namespace tulvo::appcore::testing {

class RecordingHost final : public ApplicationHost {
  public:
    void setActivationPolicy(ActivationPolicy policy) override { policies.push_back(policy); }
    void activate() override { ++activations; }
    bool hasVisibleTitledWindow() const override { return windowVisible; }
    void becomeActive() { Q_EMIT didBecomeActive(); }
    std::vector<ActivationPolicy> policies;
    int activations = 0;
    bool windowVisible = false;
};

class MemoryClipboard final : public Clipboard {
  public:
    std::optional<std::string> text() const override { return contents; }
    void setText(const std::string& value) override { contents = value; }
    std::optional<std::string> contents;
};

// One peer, no DNS: nothing for the checks to warn about.
inline std::string plainText(int variant = 1) {
    static const char* keys[] = {"JTA7RlFcZ3J9iJOeqbS/ytXg6/YBDBciLThDTllkb3o=",
                                 "SlVga3aBjJeirbjDztnk7/oFEBsmMTxHUl1oc36JlJ8="};
    return std::string("[Interface]\nPrivateKey = ") + keys[(variant - 1) % 2] +
           "\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=\n"
           "Endpoint = 192.0.2.7:51820\nAllowedIPs = 10.8.0.0/24\n";
}

}  // namespace tulvo::appcore::testing
