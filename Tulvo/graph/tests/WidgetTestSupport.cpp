#include "WidgetTestSupport.hpp"

#include <algorithm>
#include <cmath>

namespace tulvo::graph::testing {

double colourDistance(const QColor& a, const QColor& b) {
    return std::max(
        {std::abs(a.redF() - b.redF()), std::abs(a.greenF() - b.greenF()), std::abs(a.blueF() - b.blueF())});
}

}  // namespace tulvo::graph::testing
