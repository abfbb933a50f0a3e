/*
 * Runs one editing session over an EditorModel: changes to the model or to the tunnel names
 * validate the form again, and the stored result supplies the field messages, the problem rows and
 * the permission to save. A save runs as a coroutine through EditorServices and ends the session
 * on success, or leaves it open with an error row. The flags saving_, finished_ and
 * closeAfterSave_ settle what save and cancel may do at a given moment. Validation errors are also
 * announced, after a delay that restarts when the set of errors changes.
 */
#include "Tulvo/app/core/EditorSession.hpp"

#include <QPointer>
#include <QTimer>
#include <utility>

#include "Tulvo/appcore/ProblemTexts.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "Tulvo/backend/Utf8.hpp"

namespace tulvo::app::core {

namespace {

class EventLoopTimer final : public DebounceTimer {
  public:
    EventLoopTimer() {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The action leaves the member before it runs, so it may call start or stop on this
            // timer without destroying the function being executed.
            auto action = std::move(action_);
            action_ = nullptr;
            if (action) action();
        });
    }
    void start(std::chrono::milliseconds delay, std::function<void()> action) override {
        action_ = std::move(action);
        timer_.start(delay);
    }
    void stop() override {
        timer_.stop();
        action_ = nullptr;
    }

  private:
    QTimer timer_;
    std::function<void()> action_;
};

}  // namespace

std::unique_ptr<DebounceTimer> makeEventLoopTimer() {
    return std::make_unique<EventLoopTimer>();
}

std::string saveFailureText(const std::exception& error) {
    if (const auto* described = dynamic_cast<const backend::LocalizedError*>(&error)) {
        if (auto text = described->errorDescription(); text && !text->empty()) return *text;
    }
    return backend::utf8(QCoreApplication::translate("Tulvo", "Couldn’t save the tunnel. Try again."));
}

EditorSession::EditorSession(std::unique_ptr<EditorModel> model, std::shared_ptr<EditorServices> services,
                             std::unique_ptr<DebounceTimer> timer, QObject* parent)
    : QObject(parent), model_(std::move(model)), services_(std::move(services)), timer_(std::move(timer)) {
    // The unique_ptr must be the sole owner; a QObject parent would delete the model as well.
    model_->setParent(nullptr);
    connect(model_.get(), &EditorModel::changed, this, &EditorSession::refresh);
    services_->watchNames(this, [this] { refresh(); });
    revalidate();
}

EditorSession::~EditorSession() {
    // A pending action captures this session, so it must not fire once destruction has begun.
    if (timer_) timer_->stop();
}

std::string EditorSession::title() const {
    //: Title of the editor for a tunnel that is not stored yet
    if (!model_->tunnelID()) return backend::utf8(QCoreApplication::translate("Tulvo", "New Tunnel"));
    //: Title of the editor for a stored tunnel
    return backend::utf8(QCoreApplication::translate("Tulvo", "Edit Tunnel"));
}

std::optional<std::string> EditorSession::message(const EditorModel::Field& field) const {
    const auto it = validation_.fieldMessages.find(field);
    if (it == validation_.fieldMessages.end()) return std::nullopt;
    return it->second;
}

std::vector<EditorSession::ProblemRow> EditorSession::problemRows() const {
    std::vector<ProblemRow> rows;
    if (saveError_) rows.push_back({"save.error", *saveError_, ProblemRow::Icon::error});
    if (closeAfterSave_) {
        rows.push_back({"save.waiting",
                        //: Shown when Cancel is pressed while the tunnel is being saved
                        backend::utf8(QCoreApplication::translate(
                            "Tulvo",
                            "The save has already started and can’t be stopped. The editor closes when "
                            "it has finished.")),
                        ProblemRow::Icon::warning});
    }
    for (const auto& issue : validation_.check.issues) {
        rows.push_back({issue.id, appcore::displayText(issue),
                        issue.severity == ConfigIssue::Severity::error ? ProblemRow::Icon::error
                                                                       : ProblemRow::Icon::warning});
    }
    return rows;
}

bool EditorSession::canSave() const {
    return validation_.check.canSave() && !saving_ && !finished_;
}

void EditorSession::toggleShowPrivateKey() {
    showPrivateKey_ = !showPrivateKey_;
    Q_EMIT changed();
}

void EditorSession::loadLocalNetworks() {
    localNetworks_ = services_->localNetworks();
    refresh();
}

void EditorSession::refresh() {
    revalidate();
    Q_EMIT changed();
}

void EditorSession::revalidate() {
    validation_ = model_->validate(localNetworks_,
                                   services_->nameTakenMessage(model_->trimmedName(), model_->tunnelID()));
    announceErrorsLater();
}

void EditorSession::announceErrorsLater() {
    std::vector<ConfigIssue> errors = validation_.check.errors();
    // Refreshes that leave the errors as they were keep the running delay. If A becomes A and B
    // before it expires, the timer restarts and only the pair is announced. Clearing the errors
    // empties announcedErrors_, so A is announced again when it returns.
    if (errors == announcedErrors_) return;
    announcedErrors_ = errors;
    timer_->stop();
    if (errors.empty()) return;
    timer_->start(announceDelay, [this, errors = std::move(errors)] {
        std::string text;
        for (const auto& error : errors) {
            if (!text.empty()) text += "\n";
            text += appcore::displayText(error);
        }
        services_->announce(text);
    });
}

void EditorSession::save() {
    if (!canSave()) return;
    // Set before runSave, which runs at once up to its first suspension and may already clear the
    // flag if the save completes immediately.
    saving_ = true;
    saveError_.reset();
    Q_EMIT changed();
    runSave();
}

QCoro::Task<void> EditorSession::runSave() {
    // The services outlive this editor: a save that is still running when the editor goes away
    // (for example when the tunnels become managed) finishes against them.
    const std::shared_ptr<EditorServices> services = services_;
    // Turns null when the session is destroyed during the wait, so it has to be tested before
    // members are touched after the await. The values to save are copied beforehand, so later
    // edits don't reach a running save.
    const QPointer<EditorSession> self(this);
    std::optional<UUID> id = model_->tunnelID();
    std::string name = model_->trimmedName();
    std::string text = model_->currentText();
    TunnelPreferences preferences = model_->preferences();
    std::optional<UUID> saved;
    std::optional<std::string> failure;
    try {
        QCoro::Task<UUID> task =
            services->save(std::move(id), std::move(name), std::move(text), std::move(preferences));
        const UUID result = co_await task;
        saved = result;
    } catch (const std::exception& error) {
        failure = saveFailureText(error);
    } catch (...) {
        failure = saveFailureText(std::exception());
    }
    if (saved) {
        services->select(*saved);
        // Tested after select, since code run by that call could destroy the session too.
        if (!self) co_return;
        saving_ = false;
        finished_ = true;
        Q_EMIT changed();
        Q_EMIT finished(Outcome{Outcome::Kind::saved, saved});
        co_return;
    }
    services->announce(*failure);
    if (!self) co_return;
    saving_ = false;
    // A failure withdraws a close requested during the save, so the editor stays open and shows
    // the error.
    closeAfterSave_ = false;
    saveError_ = failure;
    Q_EMIT changed();
}

void EditorSession::cancel() {
    if (finished_) return;
    // A running save is left alone: the first cancel only records the wish and brings up the
    // waiting row, and further ones do nothing. If the save succeeds, the outcome is saved, not
    // cancelled.
    if (saving_) {
        if (closeAfterSave_) return;
        closeAfterSave_ = true;
        Q_EMIT changed();
        return;
    }
    // Set before the signal, so a listener that calls save or cancel again has no effect.
    finished_ = true;
    timer_->stop();
    Q_EMIT finished(Outcome{Outcome::Kind::cancelled, std::nullopt});
}

EditorModel::Mode EditorSession::modeForArrow(Arrow arrow, bool rightToLeft) {
    const Arrow forward = rightToLeft ? Arrow::left : Arrow::right;
    return arrow == forward ? EditorModel::Mode::text : EditorModel::Mode::form;
}

// Walks cyclically to the next available position. With {true, false, true} and focus on 0, next
// skips 1 and returns 2; another next wraps to 0. The focused position is tried last, so it is
// returned when it is the only one available.
std::optional<std::size_t> EditorSession::focusTarget(const std::vector<bool>& available,
                                                      std::optional<std::size_t> focused, FocusMove move) {
    const std::size_t count = available.size();
    if (count == 0) return std::nullopt;
    const bool forward = move == FocusMove::next;
    // From outside the order, Tab starts at the top and Shift-Tab at the bottom.
    std::size_t at = focused && *focused < count ? *focused : (forward ? count - 1 : 0);
    for (std::size_t step = 0; step < count; ++step) {
        // Adding count first keeps the unsigned value from going below zero: from 0 with a count
        // of 3, (0 + 3 - 1) % 3 gives 2.
        at = forward ? (at + 1) % count : (at + count - 1) % count;
        if (available[at]) return at;
    }
    return std::nullopt;
}

EditorSession::ProblemListLayout EditorSession::problemListLayout(int plainListHeight) {
    if (plainListHeight <= problemListMaximumHeight) return {plainListHeight, false};
    return {problemListScrollHeight, true};
}

}  // namespace tulvo::app::core
