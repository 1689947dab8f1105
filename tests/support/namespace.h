// A private world for tests that need root: fresh network and mount namespaces, so that
// fixtures can listen on loopback ports 53 and 443 and files like /etc/resolv.conf can be
// replaced for this process and its children only.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::test {

// Moves the calling process (before it starts threads) into new network and mount
// namespaces, with mounts private and loopback up. False when not permitted.
bool isolated();

// Shows `contents` at `path` in this mount namespace. A missing file is created on a
// private tmpfs laid over its directory. Later calls replace the contents.
bool placed(const std::string& path, std::string_view contents);

// Makes the file at path disappear in this mount namespace (for "missing file" cases),
// whether it was placed here or is the machine's own. Placing it again later is allowed.
bool removed(const std::string& path);

// Shows `directory` at `target` in this mount namespace (a bind mount). Where `target` does
// not exist, its missing part is made on a private tmpfs laid over the nearest directory
// that does, which keeps showing everything it held.
bool shownAt(const std::string& directory, const std::string& target);

}  // namespace ostrel::test
