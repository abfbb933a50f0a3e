#pragma once
// Localised texts of the app's windows. See Tulvo/backend/Utf8.hpp for how user-facing literals are written.

#include <QCoreApplication>

#include "Tulvo/backend/Utf8.hpp"

namespace tulvo::windows_detail {

using utf::qs;
using utf::utf8;

}  // namespace tulvo::windows_detail
