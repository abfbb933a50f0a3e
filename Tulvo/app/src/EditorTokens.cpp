/*
 * Adapts the shared token field and the shared error accessibility to the editor, whose model
 * holds UTF-8 strings while the widgets take QString. The functions keep no state of their own:
 * tokens, draft and error live in the field passed in, and edits come back through the callback
 * given to onTokensEdited().
 */
#include "EditorTokens.hpp"

#include <QAbstractButton>
#include <QLineEdit>

#include "Tulvo/app/core/EditorForm.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/TokenField.hpp"

namespace tulvo::app {

namespace {

// No message stays no message instead of becoming an empty string, so the receiver can tell the
// two apart.
std::optional<QString> qtext(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return backend::qs(*text);
}

}  // namespace

components::TokenField* makeTokenField(const QString& title, const QString& prompt, TokenRule rule,
                                       QWidget* parent) {
    auto* field = new components::TokenField(title, prompt, parent);
    // Each rule changes one thing at most: address adds a validator and networkName replaces the
    // separator, while any leaves the field as constructed.
    if (rule == TokenRule::address) {
        field->setValidator([](const QString& token) { return core::isAddressToken(token.toStdString()); });
    }
    if (rule == TokenRule::networkName) field->setSeparator(&core::isNetworkNameSeparator);
    return field;
}

QWidget* tokenEntry(components::TokenField* field) {
    return field->lineEdit();
}

// Appends without clearing, so several fields can add to one chain. The buttons are those present
// at the time of the call; a chain taken before the tokens change may be out of date.
void appendTokenFocusChain(std::vector<QWidget*>& chain, components::TokenField* field) {
    for (QAbstractButton* button : field->removeButtons()) chain.push_back(button);
    chain.push_back(field->lineEdit());
}

void showTokens(components::TokenField* field, const std::vector<std::string>& tokens) {
    QStringList list;
    for (const auto& t : tokens) list << backend::qs(t);
    field->setTokens(list);
}

void onTokensEdited(components::TokenField* field, std::function<void(std::vector<std::string>)> edited) {
    // The field is also the context object, so the connection ends with it. Each call adds another
    // connection and replaces none; a second call for the same field makes both callbacks run.
    QObject::connect(field, &components::TokenField::tokensEdited, field,
                     [edited = std::move(edited)](const QStringList& list) {
                         std::vector<std::string> tokens;
                         for (const auto& t : list) tokens.push_back(t.toStdString());
                         edited(std::move(tokens));
                     });
}

void showTokenError(components::TokenField* field, const std::optional<std::string>& message) {
    field->setError(qtext(message));
}

void commitTokenDraft(components::TokenField* field) {
    field->commitDraft();
}

void showError(QWidget* control, const std::optional<std::string>& message) {
    components::accessibilityErrorContent(control, qtext(message));
}

}  // namespace tulvo::app
