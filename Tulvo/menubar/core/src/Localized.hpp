#pragma once
// Localised texts of the tray panel and the settings window. See Tulvo/backend/Utf8.hpp for how user-facing
// literals are written.

#include <QCoreApplication>

#include "Tulvo/backend/Utf8.hpp"

namespace tulvo::menubar {

using utf::qs;
using utf::utf8;

}  // namespace tulvo::menubar
