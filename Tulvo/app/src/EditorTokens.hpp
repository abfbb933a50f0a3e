#pragma once
// How the editor uses the shared token field and the shared error accessibility: the token
// lists of the form with their rules, and the problem text a control announces.

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/components/TokenField.hpp"

class QWidget;

namespace tulvo::app {

// Which tokens a list takes as valid and what separates them.
enum class TokenRule {
    address,      // address ranges; comma, space, tab and line breaks separate
    any,          // every token is valid; comma, space, tab and line breaks separate
    networkName,  // every token is valid; only line breaks separate
};

components::TokenField* makeTokenField(const QString& title, const QString& prompt, TokenRule rule,
                                       QWidget* parent);
// The field's text entry, where the keyboard focus goes.
QWidget* tokenEntry(components::TokenField* field);
// Appends the field's controls in keyboard order: the chips' remove buttons, then the entry.
void appendTokenFocusChain(std::vector<QWidget*>& chain, components::TokenField* field);
// Shows the tokens unless the field shows them already.
void showTokens(components::TokenField* field, const std::vector<std::string>& tokens);
// Runs `edited` with the new list whenever the user changes the tokens.
void onTokensEdited(components::TokenField* field, std::function<void(std::vector<std::string>)> edited);
void showTokenError(components::TokenField* field, const std::optional<std::string>& message);
// Turns what is typed in the field into tokens now.
void commitTokenDraft(components::TokenField* field);

// The control announces the message as its error; none removes it.
void showError(QWidget* control, const std::optional<std::string>& message);

}  // namespace tulvo::app
