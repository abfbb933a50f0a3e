#pragma once
// Edits a list of short texts (addresses, DNS servers, network names) as a row of removable
// chips above a text field. What is typed becomes tokens when a separator is typed or pasted
// (comma, space, tab or a line break unless the caller says otherwise), on Return, when the
// field loses the keyboard focus and when the field is hidden. A chip shows its text, marks it
// when the caller's rule calls it invalid (it is kept all the same), and has a remove button.
//
// The list belongs to the caller: setTokens() shows it, and every change the user makes is
// reported by tokensEdited() with the whole new list.

#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

#include "Tulvo/components/core/TokenDraft.hpp"

class QLineEdit;
class QAbstractButton;

namespace tulvo::components {

class FlowLayout;

class TokenField : public QWidget {
    Q_OBJECT

  public:
    using Validator = std::function<bool(const QString&)>;

    // `title` names the field for assistive technologies; `prompt` is the placeholder.
    TokenField(const QString& title, const QString& prompt, QWidget* parent = nullptr);

    const QStringList& tokens() const noexcept { return tokens_; }
    void setTokens(const QStringList& tokens);
    // A problem of the whole list, announced by the text field.
    void setError(const std::optional<QString>& error);
    // Decides how a chip is drawn; every token is valid without one.
    void setValidator(Validator isValid);
    void setSeparator(core::TokenSeparator isSeparator);

    // Turns what is typed into tokens and empties the text field.
    void commitDraft();

    QLineEdit* lineEdit() const noexcept { return field_; }
    // The remove buttons of the chips, in list order.
    QList<QAbstractButton*> removeButtons() const;

  Q_SIGNALS:
    void tokensEdited(const QStringList& tokens);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void rebuildChips();
    void placeInFocusOrder(const QList<QWidget*>& buttons);
    void edit(const QStringList& tokens);
    void remove(qsizetype index);

    QString title_;
    QStringList tokens_;
    Validator isValid_;
    core::TokenSeparator isSeparator_ = core::isDefaultTokenSeparator;
    QWidget* chips_ = nullptr;
    FlowLayout* chipLayout_ = nullptr;
    QLineEdit* field_ = nullptr;
    bool committing_ = false;
};

}  // namespace tulvo::components
