#pragma once
// Localised texts of the app core. See Tulvo/backend/Utf8.hpp for how user-facing literals are written.

#include <QCoreApplication>

#include "Tulvo/backend/Utf8.hpp"

namespace tulvo::detail {

using utf::qs;
using utf::utf8;

}  // namespace tulvo::detail
