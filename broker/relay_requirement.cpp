/*
 * Gives callers the compile-time requirement text through an ordinary function call.
 */
#include "broker/relay_requirement.h"

namespace ostrel {

std::string_view relayRequirement() { return kRelayRequirement; }

}  // namespace ostrel
