#pragma once
// The accent outline over a window while an accepted drag is over it, in the shape the window
// gives it (Tulvo/components/core/DropImport.hpp). It takes no clicks, is hidden from assistive technologies
// and starts hidden; the window keeps it over the area it covers and shows it while the drag is over.

#include <QWidget>

#include "Tulvo/components/core/DropImport.hpp"

namespace tulvo::components {

class DropOutline : public QWidget {
  public:
    DropOutline(const core::DropOutlineShape& shape, QWidget* parent);

    const core::DropOutlineShape& shape() const noexcept { return shape_; }

    // Shows the outline above its siblings, or hides it.
    void setTargeted(bool targeted);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    core::DropOutlineShape shape_;
};

}  // namespace tulvo::components
