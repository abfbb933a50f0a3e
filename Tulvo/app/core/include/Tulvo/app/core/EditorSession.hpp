#pragma once
// The decisions of one open tunnel editor: its title, the check of what is being edited, the
// problem list, whether Save and Cancel can be pressed, the save itself, the spoken announcement
// of errors after the user pauses, and what the mode picker's arrow keys and the text editor's
// Tab key do. The editor window only draws this state and forwards the user's input.

#include <QObject>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/app/core/EditorModel.hpp"
#include "Tulvo/app/core/EditorServices.hpp"

namespace tulvo::app::core {

class EditorSession : public QObject {
    Q_OBJECT

  public:
    // How long the errors must stay the same before they are announced.
    static constexpr std::chrono::milliseconds announceDelay{700};

    struct ProblemRow {
        enum class Icon { error, warning };
        std::string id;
        std::string text;
        Icon icon = Icon::error;
        friend bool operator==(const ProblemRow&, const ProblemRow&) = default;
    };

    // How the editor closed.
    struct Outcome {
        enum class Kind { cancelled, saved };
        Kind kind = Kind::cancelled;
        std::optional<UUID> savedTunnel = std::nullopt;  // saved: the stored tunnel's id
    };

    // The model is checked at once; the local networks are empty until loadLocalNetworks().
    EditorSession(std::unique_ptr<EditorModel> model, std::shared_ptr<EditorServices> services,
                  std::unique_ptr<DebounceTimer> timer = makeEventLoopTimer(), QObject* parent = nullptr);
    ~EditorSession() override;

    EditorModel& model() { return *model_; }
    const EditorModel& model() const { return *model_; }

    // "New Tunnel" without a tunnel id, else "Edit Tunnel".
    std::string title() const;

    // The check of the current state, redone whenever the model changes or refresh() runs.
    const EditorModel::Validation& validation() const { return validation_; }
    // The message of one control, if it has one.
    std::optional<std::string> message(const EditorModel::Field& field) const;

    // The footer's problem list: the save failure first, then a note while the editor waits for a
    // save to finish before it closes, then every issue of the check.
    std::vector<ProblemRow> problemRows() const;

    // The check allows saving and no save is running.
    bool canSave() const;
    // Cancel does its work unless the editor already waits for a save to finish.
    bool canCancel() const { return !closeAfterSave_; }
    bool saving() const { return saving_; }
    const std::optional<std::string>& saveError() const { return saveError_; }
    // Cancel was pressed while a save ran: the editor closes once the save has ended.
    bool closesAfterSave() const { return closeAfterSave_; }

    // The private key is shown as plain text.
    bool showPrivateKey() const { return showPrivateKey_; }
    void toggleShowPrivateKey();

    // Reads this computer's networks once; the check uses them from then on.
    void loadLocalNetworks();
    // Checks again; for changes outside the model, such as another tunnel's new name.
    void refresh();

    // Save: starts storing the tunnel unless canSave() is false.
    void save();
    // Cancel, Escape, or closing the window. Without a running save the editor closes and the
    // edits are dropped. A save that already runs cannot be taken back: the editor says so, waits
    // for it, and closes when it has stored the tunnel; a failed save leaves it open with the
    // failure shown, so that nothing is ever stored without the user seeing it.
    void cancel();

    // The mode that an arrow key on the mode picker selects: the arrow pointing forward in the
    // reading direction selects text, the other one form.
    enum class Arrow { left, right };
    static EditorModel::Mode modeForArrow(Arrow arrow, bool rightToLeft);

    // Where Tab and Shift-Tab in the text editor move the keyboard focus; no tab is typed.
    enum class FocusMove { next, previous };
    static FocusMove focusMoveForTab(bool shift) { return shift ? FocusMove::previous : FocusMove::next; }
    // The editor's keyboard order is its controls top to bottom, then Cancel and Save, round
    // again to the top. Given which controls can take the focus now, the one Tab (next) or
    // Shift-Tab moves to from the focused one (none: from outside the order); none when no
    // control can take it.
    static std::optional<std::size_t> focusTarget(const std::vector<bool>& available,
                                                  std::optional<std::size_t> focused, FocusMove move);

    // Layout of the footer's problem list for the height the plain list would take: the plain
    // list while it fits within 140 points, else a scroll area 120 points high.
    struct ProblemListLayout {
        int height = 0;
        bool scrolls = false;
        friend bool operator==(const ProblemListLayout&, const ProblemListLayout&) = default;
    };
    static ProblemListLayout problemListLayout(int plainListHeight);
    static constexpr int problemListMaximumHeight = 140;
    static constexpr int problemListScrollHeight = 120;

    // The editor's content is never smaller than the minimum; it opens at the ideal size.
    static constexpr int minimumWidth = 560;
    static constexpr int minimumHeight = 520;
    static constexpr int idealWidth = 620;
    static constexpr int idealHeight = 660;

  Q_SIGNALS:
    // Anything shown may have changed.
    void changed();
    // The editor is done and closes.
    void finished(tulvo::app::core::EditorSession::Outcome outcome);

  private:
    QCoro::Task<void> runSave();
    void revalidate();
    void announceErrorsLater();

    std::unique_ptr<EditorModel> model_;
    std::shared_ptr<EditorServices> services_;
    std::unique_ptr<DebounceTimer> timer_;
    std::vector<IPCIDR> localNetworks_;
    EditorModel::Validation validation_;
    std::vector<ConfigIssue> announcedErrors_;
    bool showPrivateKey_ = false;
    bool saving_ = false;
    bool closeAfterSave_ = false;
    bool finished_ = false;
    std::optional<std::string> saveError_;
};

// The description of a failed save to show the user: the error's own sentence, or "Couldn’t save
// the tunnel. Try again." when it has none.
std::string saveFailureText(const std::exception& error);

}  // namespace tulvo::app::core

Q_DECLARE_METATYPE(tulvo::app::core::EditorSession::Outcome)
