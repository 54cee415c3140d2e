// The process's global locale, installed once at core start.
#pragma once

#include <locale>

namespace nimbora {

// Installs the user's locale (from the environment) as the process's global C++ and C locale,
// with the classic "C" rules for numbers, so that numbers the core writes and reads back never
// carry digit grouping or a local decimal point. When the user's locale cannot be made, the
// current global locale is kept (with classic numbers). Returns the locale now installed.
std::locale setGlobalLocale();

// `base` with the classic "C" numeric category.
std::locale withClassicNumbers(const std::locale& base);

}  // namespace nimbora
