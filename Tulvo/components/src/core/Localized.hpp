#pragma once
// Localised texts of the shared views. See Tulvo/Utf8.hpp for how user-facing literals are written.

#include <QCoreApplication>

#include "Tulvo/Utf8.hpp"

namespace tulvo::components {

using utf::qs;
using utf::utf8;

}  // namespace tulvo::components
