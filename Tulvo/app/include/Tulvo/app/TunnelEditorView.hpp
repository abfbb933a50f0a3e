#pragma once
// The tunnel editor: a dialog with a header (the title and the Form/Text switch), the tunnel as a
// form or as its wg-quick text, and a footer with the problem list and the Cancel and Save
// buttons. The dashboard shows one, window-modal, for each editor request; every decision comes
// from the editor's session (Tulvo/app/core/EditorSession.hpp), which the dialog draws and feeds with the
// user's input.

#include <QDialog>
#include <memory>

#include "Tulvo/app/core/EditorServices.hpp"
#include "Tulvo/app/core/EditorSession.hpp"

class QAbstractButton;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace tulvo::app {

class EditorFormView;
class EditorTextView;
class ModePicker;
class ProblemList;

class TunnelEditorView : public QDialog {
    Q_OBJECT

  public:
    // The editor of one request, in form mode. The services are shared with a save that the
    // editor starts, which may outlive the editor. Show it window-modal over the dashboard; when
    // it has closed (closed()), clear the request and delete the dialog.
    TunnelEditorView(const appcore::EditorRequest& request, std::shared_ptr<core::EditorServices> services,
                     QWidget* parent = nullptr,
                     std::unique_ptr<core::DebounceTimer> timer = core::makeEventLoopTimer());
    TunnelEditorView(std::unique_ptr<core::EditorModel> model, std::shared_ptr<core::EditorServices> services,
                     QWidget* parent = nullptr,
                     std::unique_ptr<core::DebounceTimer> timer = core::makeEventLoopTimer());
    ~TunnelEditorView() override;

    core::EditorSession& session() { return *session_; }

    QSize sizeHint() const override;

  Q_SIGNALS:
    // The editor closed: cancelled, or after the tunnel was saved. The dialog has been hidden
    // and can be deleted.
    void closed(tulvo::app::core::EditorSession::Outcome outcome);

  public Q_SLOTS:
    // Cancel, Escape and the window's close button all come here.
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;
    bool focusNextPrevChild(bool next) override;

  private:
    void render();
    void renderContent();
    // The controls in keyboard order: the mode picker, the shown mode's controls, Cancel, Save.
    std::vector<QWidget*> focusOrder() const;
    void finish(core::EditorSession::Outcome outcome);

    std::unique_ptr<core::EditorSession> session_;
    QLabel* title_ = nullptr;
    ModePicker* modePicker_ = nullptr;
    QStackedWidget* content_ = nullptr;
    EditorFormView* form_ = nullptr;
    EditorTextView* text_ = nullptr;
    ProblemList* problems_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
    bool networksLoaded_ = false;
    core::EditorModel::Mode shownMode_ = core::EditorModel::Mode::form;
};

}  // namespace tulvo::app
