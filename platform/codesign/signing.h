// Making signed files: the operator's tool and the test fixtures sign through here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/openssl_handles.h"

namespace ostrel::codesign {

struct SigningIdentity {
  KeyPtr key;
  X509Ptr leaf;
  CertificatesPtr chain;  // certificates between the leaf and the root, root excluded
};

// Loads the identity from PEM text; `error` says what is wrong when the result is empty.
struct LoadedIdentity {
  SigningIdentity identity;
  std::string error;
};
LoadedIdentity identityFromPem(std::string_view keyPem, std::string_view leafPem,
                               std::string_view chainPem);

// The DER SignedData over `content` in the form of signature_block.h: the leaf and the chain
// carried and named by the signed attributes, a low-s ECDSA signature over those; empty on
// failure (also for keys other than EC keys on a named curve).
std::vector<std::uint8_t> signatureOver(std::span<const std::uint8_t> content,
                                        const SigningIdentity& identity);

// The signed file for `code`: the code, a canonical SignedData over its record, the trailer.
// Refuses code that already carries a signature block or is not an ELF image that the
// verifier will accept, and an identity whose key is not an EC key or whose chain is not
// exactly the intermediate that issued the leaf; `error` says why when `file` is empty.
struct Signing {
  std::vector<std::uint8_t> file;
  std::string error;
};
Signing signedCode(std::span<const std::uint8_t> code, std::string_view identifier,
                   const SigningIdentity& identity);

}  // namespace ostrel::codesign
