// Handing descriptors to another process over a Unix socket.
#pragma once

#include <span>

namespace ostrel {

// The most descriptors one message carries here: the relay's three pipe ends.
inline constexpr int kMostSentDescriptors = 3;

// Sends the one byte `byte` with `fds` attached (SCM_RIGHTS), whole or not at all, again
// after an interruption; `flags` as for sendmsg. True when the byte went. The caller still
// owns its copies: a sender that gives them up closes them whether or not this succeeded.
bool sentWithDescriptors(int socket, char byte, std::span<const int> fds, int flags);

}  // namespace ostrel
