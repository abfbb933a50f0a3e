#pragma once
// What the tagged unions that travel as messages have in common (ControlRequest, ControlResponse,
// ProviderRequest, ProviderResponse): the derived message's `value`, a std::variant, holds one
// case, asked for with is<Case>() and as<Case>(); its factories build it with of(Case{...}).

#include <utility>
#include <variant>

namespace tulvo {

template <class Message>
struct MessageUnion {
    template <class C>
    bool is() const noexcept {
        return std::holds_alternative<C>(message().value);
    }
    template <class C>
    const C* as() const noexcept {
        return std::get_if<C>(&message().value);
    }

    friend bool operator==(const MessageUnion&, const MessageUnion&) = default;

  protected:
    // The message holding the case `c`.
    template <class C>
    static Message of(C c) {
        return Message{{}, std::move(c)};
    }

  private:
    const Message& message() const noexcept { return static_cast<const Message&>(*this); }
};

}  // namespace tulvo
