// Where each certificate of a PEM bundle lies and what its subject is, found without
// parsing any certificate into a library object: the bundle's anchors are then parsed one
// by one, only when verification asks for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relay/tls/populated_memory.h"

namespace ostrel::tavrin {

struct Anchor {
  std::size_t offset = 0;  // the certificate's DER within AnchorIndex::der
  std::size_t size = 0;
  std::size_t subjectOffset = 0;  // its subject Name's DER, also within AnchorIndex::der
  std::size_t subjectSize = 0;
  std::optional<std::string> subjectKey;  // foldedName of the subject
};

struct AnchorIndex {
  BundleBytes der;  // every certificate's DER, in bundle order, back to back
  std::vector<Anchor> anchors;
};

// The certificates of a bundle made only of plain "CERTIFICATE" PEM blocks (other text
// between blocks is skipped) whose DER is strict and complete. Empty when the bundle holds
// no certificate or anything this scanner does not fully account for: such a bundle is
// left to the library's own loader. The text is decoded in place: its memory becomes the
// index's DER, and no second copy of the bundle is made.
AnchorIndex indexedAnchors(BundleBytes pem);

// A key for a DER Name that is equal for two names whenever the library compares them
// equal (it ignores case and runs of spaces in ASCII and how a string type encodes the
// text); nothing when the name cannot be folded that way (a multi-valued RDN, a value that
// is not a UTF8, Printable, T61, IA5 or Numeric string, or anything malformed).
std::optional<std::string> foldedName(std::span<const std::uint8_t> name);

}  // namespace ostrel::tavrin
