#pragma once

namespace ostrel::tavrin {

// True when the environment is empty and descriptors 0, 1 and 2 are open; every other
// inherited descriptor, whatever the table size, has then been closed.
bool startedBare();

}  // namespace ostrel::tavrin
