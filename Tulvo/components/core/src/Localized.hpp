#pragma once
// Localised texts of the shared views. See Tulvo/backend/Utf8.hpp for how user-facing literals are written.

#include <QCoreApplication>

#include "Tulvo/backend/Utf8.hpp"

namespace tulvo::components {

using utf::qs;
using utf::utf8;

}  // namespace tulvo::components
