// The trust anchor this build was made with: one root certificate, PEM, generated at
// configure time from the build setting OSTREL_CODESIGN_ANCHOR.
#pragma once

#include <string_view>

namespace ostrel::codesign {

std::string_view embeddedAnchor();

}  // namespace ostrel::codesign
