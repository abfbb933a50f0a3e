#pragma once
// The pieces of the tunnel editor's dialog: the Form/Text switch, the footer's problem list, the
// form with its sections, and the text mode. Each draws what the editor's session says and
// writes the user's input to the session's model; none decides anything itself.

#include <QFrame>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/app/core/EditorSession.hpp"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tulvo::components {
class RoundedCard;
class TokenField;
}  // namespace tulvo::components

namespace tulvo::app {

// The segmented Form/Text switch: one keyboard stop ("Editor mode") whose arrow keys select the
// mode, with a segment per mode that a click selects.
class ModePicker : public QWidget {
    Q_OBJECT

  public:
    explicit ModePicker(QWidget* parent = nullptr);
    void setMode(core::EditorModel::Mode mode);
    QAbstractButton* segment(core::EditorModel::Mode mode) const;

  Q_SIGNALS:
    void modeChosen(tulvo::app::core::EditorModel::Mode mode);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    std::map<core::EditorModel::Mode, QAbstractButton*> segments_;
};

// The footer's list of problems, a row each with its icon and its "text"; it scrolls (its
// "scroll" view shows a scroll bar) once it is taller than the editor allows.
class ProblemList : public QWidget {
    Q_OBJECT

  public:
    explicit ProblemList(QWidget* parent = nullptr);
    void setRows(const std::vector<core::EditorSession::ProblemRow>& rows);
    QSize sizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fitHeight();

    std::vector<core::EditorSession::ProblemRow> rows_;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
};

// One block of the grouped form: an optional header above a rounded card of labelled rows.
class FormSection : public QWidget {
    Q_OBJECT

  public:
    explicit FormSection(const QString& header = {}, QWidget* parent = nullptr);
    // The header's row, where a peer section puts its remove button.
    QWidget* headerRow() const { return headerRow_; }
    QLabel* headerLabel() const { return header_; }
    QFormLayout* rows() const { return rows_; }
    // A row whose label names `field` for assistive technologies as well.
    void addRow(const QString& label, QWidget* field, QWidget* labelled = nullptr);

  private:
    QWidget* headerRow_ = nullptr;
    QLabel* header_ = nullptr;
    components::RoundedCard* card_ = nullptr;
    QFormLayout* rows_ = nullptr;
};

// The section of one peer, kept by the peer's id so that its controls keep their own state
// (such as a half-typed token) while other peers come and go.
class PeerSection : public FormSection {
    Q_OBJECT

  public:
    PeerSection(core::EditorSession& session, UUID peer, QWidget* parent = nullptr);
    const UUID& peer() const { return peer_; }
    void render();
    // The section's controls in keyboard order.
    std::vector<QWidget*> focusChain() const;
    void commitDrafts();

    QToolButton* removeButton() const { return remove_; }
    QLineEdit* publicKeyField() const { return publicKey_; }
    QLineEdit* presharedKeyField() const { return presharedKey_; }
    QLineEdit* endpointField() const { return endpoint_; }
    QComboBox* routingPicker() const { return routing_; }
    components::TokenField* allowedIPsField() const { return allowedIPs_; }
    QLineEdit* keepaliveField() const { return keepalive_; }

  private:
    const core::PeerDraft* draft() const;
    void edit(const std::function<void(core::PeerDraft&)>& change);

    core::EditorSession& session_;
    UUID peer_;
    QToolButton* remove_ = nullptr;
    QLineEdit* publicKey_ = nullptr;
    QLineEdit* presharedKey_ = nullptr;
    QLineEdit* endpoint_ = nullptr;
    QComboBox* routing_ = nullptr;
    components::TokenField* allowedIPs_ = nullptr;
    QLineEdit* keepalive_ = nullptr;
};

// Form mode: name and group, the interface, a section per peer, "Add Peer" and "On Demand".
class EditorFormView : public QScrollArea {
    Q_OBJECT

  public:
    explicit EditorFormView(core::EditorSession& session, QWidget* parent = nullptr);
    void render();
    // The form's controls in keyboard order.
    std::vector<QWidget*> focusChain() const;
    // What is typed in the token lists becomes tokens, before the form is converted or saved.
    void commitDrafts();

  private:
    QWidget* buildNaming(QWidget* content);
    QWidget* buildInterface(QWidget* content);
    void addPrivateKeyRow(FormSection* interface);
    void addPublicKeyRow(FormSection* interface);
    QWidget* buildPeerList(QWidget* content);
    QWidget* buildAddPeer(QWidget* content);
    QWidget* buildOnDemand(QWidget* content);
    void renderPeers();

    core::EditorSession& session_;
    QVBoxLayout* sections_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* group_ = nullptr;
    QLineEdit* privateKey_ = nullptr;
    QToolButton* showKey_ = nullptr;
    QToolButton* generate_ = nullptr;
    QLabel* publicKey_ = nullptr;
    QToolButton* copy_ = nullptr;
    components::TokenField* addresses_ = nullptr;
    components::TokenField* dns_ = nullptr;
    QLineEdit* mtu_ = nullptr;
    QLineEdit* listenPort_ = nullptr;
    QVBoxLayout* peers_ = nullptr;
    std::vector<PeerSection*> peerSections_;
    QPushButton* addPeer_ = nullptr;
    QCheckBox* onDemand_ = nullptr;
    QCheckBox* ethernet_ = nullptr;
    QWidget* networksRow_ = nullptr;
    components::TokenField* networks_ = nullptr;
    std::optional<bool> shownKey_;
};

// The configuration text editor: monospaced, in a rounded frame, and Tab moves the keyboard focus
// instead of typing a tab.
class ConfigTextEdit : public QPlainTextEdit {
    Q_OBJECT

  public:
    explicit ConfigTextEdit(QWidget* parent = nullptr);
    // The text as the model holds it: paragraph and line separators of the editor are line feeds.
    std::string modelText() const;

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// Text mode: the name above the configuration text.
class EditorTextView : public QWidget {
    Q_OBJECT

  public:
    explicit EditorTextView(core::EditorSession& session, QWidget* parent = nullptr);
    void render();
    std::vector<QWidget*> focusChain() const;

  private:
    core::EditorSession& session_;
    QLineEdit* name_ = nullptr;
    ConfigTextEdit* text_ = nullptr;
    std::string shownText_;
};

// Shows `value` in the field unless it shows it already, so that the cursor stays where it is
// while the user types.
void showText(QLineEdit* field, const std::string& value);

}  // namespace tulvo::app
