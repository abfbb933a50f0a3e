#pragma once
// The diagnostics window of one tunnel: its report, the switch that keeps addresses and host
// names in it, copying and saving it, and a DNS test. Everything it decides lives in
// DiagnosticsModel; the window renders it and forwards what the user does. Done and Escape
// close it.

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "Tulvo/appcore/DiagnosticsModel.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace tulvo::appviews {

class DiagnosticsView : public QDialog {
    Q_OBJECT

  public:
    struct Options {
        // Asks where to save the report, starting from the default name; none when the user
        // cancels. Default: the desktop's save dialog.
        std::function<std::optional<QString>(QWidget* parent, const QString& defaultName)> chooseSaveFile;
    };

    // The window of the app's model for this tunnel.
    explicit DiagnosticsView(UUID tunnelID, QWidget* parent = nullptr);
    DiagnosticsView(std::shared_ptr<appcore::DiagnosticsModel> model, Options options,
                    QWidget* parent = nullptr);

    appcore::DiagnosticsModel& model() const noexcept { return *model_; }

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void build();
    void addHeader(QVBoxLayout* column);
    void addReport(QVBoxLayout* column);
    void addDNSTest(QVBoxLayout* column);
    void addFooter(QVBoxLayout* column);
    void render();
    void saveReport();

    std::shared_ptr<appcore::DiagnosticsModel> model_;
    Options options_;
    bool appeared_ = false;
    QCheckBox* includeAddresses_ = nullptr;
    QLabel* note_ = nullptr;
    QPlainTextEdit* report_ = nullptr;
    QLineEdit* dnsName_ = nullptr;
    QPushButton* resolve_ = nullptr;
    QLabel* dnsResult_ = nullptr;
    QLabel* saveError_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace tulvo::appviews
