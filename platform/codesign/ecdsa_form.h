// ECDSA signature values in their one accepted form. (r, s) and (r, n - s) verify alike
// under the same key, so anyone can turn one valid signature into another; only the form
// with s <= n/2 ("low s"), DER-encoded, is made and accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <openssl/evp.h>

namespace ostrel::codesign {

// Whether `signature`, the exact DER of an ECDSA-Sig-Value under `key` (an EC key on a
// named curve), has a high s; nothing when it is not that DER or the key is not such a key.
std::optional<bool> highS(EVP_PKEY* key, std::span<const std::uint8_t> signature);

// The DER of the signature's twin (r, n - s); empty when highS() would give nothing.
std::vector<std::uint8_t> twinOf(EVP_PKEY* key, std::span<const std::uint8_t> signature);

}  // namespace ostrel::codesign
