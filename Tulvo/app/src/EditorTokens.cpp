#include "EditorTokens.hpp"

#include <QAbstractButton>
#include <QLineEdit>

#include "Tulvo/app/core/EditorForm.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/TokenField.hpp"

namespace tulvo {

namespace {

std::optional<QString> qtext(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return qs(*text);
}

}  // namespace

TokenField* makeTokenField(const QString& title, const QString& prompt, TokenRule rule, QWidget* parent) {
    auto* field = new TokenField(title, prompt, parent);
    if (rule == TokenRule::address) {
        field->setValidator(
            [](const QString& token) { return editor_form::isAddressToken(token.toStdString()); });
    }
    if (rule == TokenRule::networkName) field->setSeparator(&editor_form::isNetworkNameSeparator);
    return field;
}

QWidget* tokenEntry(TokenField* field) {
    return field->lineEdit();
}

void appendTokenFocusChain(std::vector<QWidget*>& chain, TokenField* field) {
    for (QAbstractButton* button : field->removeButtons()) chain.push_back(button);
    chain.push_back(field->lineEdit());
}

void showTokens(TokenField* field, const std::vector<std::string>& tokens) {
    QStringList list;
    for (const auto& t : tokens) list << qs(t);
    field->setTokens(list);
}

void onTokensEdited(TokenField* field, std::function<void(std::vector<std::string>)> edited) {
    QObject::connect(field, &TokenField::tokensEdited, field,
                     [edited = std::move(edited)](const QStringList& list) {
                         std::vector<std::string> tokens;
                         for (const auto& t : list) tokens.push_back(t.toStdString());
                         edited(std::move(tokens));
                     });
}

void showTokenError(TokenField* field, const std::optional<std::string>& message) {
    field->setError(qtext(message));
}

void commitTokenDraft(TokenField* field) {
    field->commitDraft();
}

void showError(QWidget* control, const std::optional<std::string>& message) {
    accessibilityErrorContent(control, qtext(message));
}

}  // namespace tulvo
