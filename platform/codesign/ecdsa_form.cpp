#include "platform/codesign/ecdsa_form.h"

#include <cstring>
#include <openssl/core_names.h>
#include <openssl/objects.h>

#include "platform/codesign/openssl_handles.h"

namespace ostrel::codesign {

namespace {

GroupPtr namedGroupOf(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return nullptr;
  char name[64];
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) !=
      1)
    return nullptr;
  const int nid = OBJ_txt2nid(name);
  return nid == NID_undef ? nullptr : GroupPtr(EC_GROUP_new_by_curve_name(nid));
}

std::vector<std::uint8_t> derOf(const ECDSA_SIG* signature) {
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature, &der);
  if (length <= 0) return {};
  std::vector<std::uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// The signature when `bytes` are exactly its DER (nothing before, after, or re-encoded).
EcdsaSignaturePtr parsedExactly(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > 1024) return nullptr;
  const unsigned char* cursor = bytes.data();
  EcdsaSignaturePtr signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (!signature || cursor != bytes.data() + bytes.size()) return nullptr;
  const auto again = derOf(signature.get());
  if (again.size() != bytes.size() || std::memcmp(again.data(), bytes.data(), bytes.size()) != 0)
    return nullptr;
  return signature;
}

}  // namespace

std::optional<bool> highS(EVP_PKEY* key, std::span<const std::uint8_t> signature) {
  GroupPtr group = namedGroupOf(key);
  EcdsaSignaturePtr parsed = parsedExactly(signature);
  if (!group || !parsed) return std::nullopt;
  NumberPtr half(BN_dup(EC_GROUP_get0_order(group.get())));
  if (!half || BN_rshift1(half.get(), half.get()) != 1) return std::nullopt;
  return BN_cmp(ECDSA_SIG_get0_s(parsed.get()), half.get()) > 0;
}

std::vector<std::uint8_t> twinOf(EVP_PKEY* key, std::span<const std::uint8_t> signature) {
  GroupPtr group = namedGroupOf(key);
  EcdsaSignaturePtr parsed = parsedExactly(signature);
  if (!group || !parsed) return {};
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(parsed.get());
  if (BN_is_zero(s) || BN_cmp(s, order) >= 0) return {};
  NumberPtr r(BN_dup(ECDSA_SIG_get0_r(parsed.get())));
  NumberPtr twin(BN_new());
  if (!r || !twin || BN_sub(twin.get(), order, s) != 1) return {};
  EcdsaSignaturePtr result(ECDSA_SIG_new());
  if (!result || ECDSA_SIG_set0(result.get(), r.get(), twin.get()) != 1) return {};
  r.release();
  twin.release();
  return derOf(result.get());
}

}  // namespace ostrel::codesign
