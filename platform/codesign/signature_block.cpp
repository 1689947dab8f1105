#include "platform/codesign/signature_block.h"

#include <cstring>
#include <openssl/objects.h>

namespace ostrel::codesign {

namespace {

constexpr int kMaxCertificates = 8;

bool reencodedIdentically(CMS_ContentInfo* cms, std::span<const std::uint8_t> bytes) {
  unsigned char* encoding = nullptr;
  const int length = i2d_CMS_ContentInfo(cms, &encoding);
  const bool same = length > 0 && static_cast<std::size_t>(length) == bytes.size() &&
                    std::memcmp(encoding, bytes.data(), bytes.size()) == 0;
  OPENSSL_free(encoding);
  return same;
}

bool oneSha256Signer(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return false;
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digest, nullptr);
  return digest != nullptr && OBJ_obj2nid(digest->algorithm) == NID_sha256;
}

bool certificatesInBounds(CMS_ContentInfo* cms) {
  CertificatesPtr certificates(CMS_get1_certs(cms));
  if (!certificates) return false;
  const int count = sk_X509_num(certificates.get());
  return count >= 1 && count <= kMaxCertificates;
}

bool noRevocationLists(CMS_ContentInfo* cms) {
  STACK_OF(X509_CRL)* lists = CMS_get1_crls(cms);
  const bool none = lists == nullptr || sk_X509_CRL_num(lists) == 0;
  sk_X509_CRL_pop_free(lists, X509_CRL_free);
  return none;
}

}  // namespace

CmsPtr canonicalSignedData(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > 0x7fffffff) return nullptr;
  const unsigned char* cursor = bytes.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (!cms || cursor != bytes.data() + bytes.size()) return nullptr;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) return nullptr;
  if (CMS_is_detached(cms.get()) != 0) return nullptr;
  if (!oneSha256Signer(cms.get()) || !certificatesInBounds(cms.get()) || !noRevocationLists(cms.get()))
    return nullptr;
  if (!reencodedIdentically(cms.get(), bytes)) return nullptr;
  return cms;
}

std::span<const std::uint8_t> unverifiedContent(CMS_ContentInfo* cms) {
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (content == nullptr || *content == nullptr) return {};
  return {ASN1_STRING_get0_data(*content), static_cast<std::size_t>(ASN1_STRING_length(*content))};
}

}  // namespace ostrel::codesign
