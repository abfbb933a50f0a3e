#pragma once
// The app's wrapping layout: children left to right in their preferred sizes, a new row
// whenever the next one would run past the width; rows share their top edge and are neither
// centred nor justified. The height follows the width (heightForWidth), so a container gets
// taller as it gets narrower. Hidden widgets take no place.

#include <QLayout>
#include <QList>

#include "Tulvo/components/core/FlowArrangement.hpp"

namespace tulvo::components {

class FlowLayout : public QLayout {
    Q_OBJECT

  public:
    // `spacing` between neighbours in a row and between rows.
    explicit FlowLayout(int spacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    int spacing() const;
    void setSpacing(int spacing) override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

    // The arrangement within a width of the contents (without the margins).
    core::FlowArrangement arrangement(double maxWidth) const;

  private:
    QList<QLayoutItem*> items_;
    int spacing_;
};

}  // namespace tulvo::components
