#pragma once
// Gives the container that hosts a view an accessible name: a window's content, a sheet, a pane.
// Containers that take such a name mark themselves as hosts; a HostLabel placed in a view names
// the innermost host around it. A view that is not (yet) inside any host names nothing, and
// tries again when it moves or the label changes. The name is applied on a later turn of the
// event loop.

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

namespace tulvo::components {

class HostLabel : public QObject {
    Q_OBJECT

  public:
    // Belongs to `view`.
    HostLabel(QWidget* view, const QString& label);

    // Marks a container as a host that HostLabels inside it name.
    static void markAsHost(QWidget* host);
    static bool isHost(const QWidget* widget);

    const QString& label() const noexcept { return label_; }
    void setLabel(const QString& label);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void applyLater();

    QPointer<QWidget> view_;
    QString label_;
};

}  // namespace tulvo::components
