#include "platform/codesign/signature_block.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/codesign/ecdsa_form.h"

namespace ostrel::codesign {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Object identifiers and the version, DER-encoded.
const Bytes kSignedData = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
const Bytes kData = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
const Bytes kSha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes kEcdsaWithSha256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
const Bytes kVersion1 = {0x02, 0x01, 0x01};

constexpr std::uint8_t kSequence = 0x30, kSet = 0x31, kOctetString = 0x04, kContext0 = 0xa0;

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes tagged(std::uint8_t tag, const Bytes& value) {
  Bytes out{tag};
  const std::size_t length = value.size();
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    int octets = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8)
      ++octets;
    out.push_back(static_cast<std::uint8_t>(0x80 | octets));
    for (int i = octets - 1; i >= 0; --i)
      out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

template <typename Object, typename Encoder>
Bytes derOf(Object* object, Encoder encoder) {
  unsigned char* der = nullptr;
  const int length = encoder(object, &der);
  if (length <= 0) return {};
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// DER orders the members of a SET OF by their encodings.
bool derBefore(const Bytes& a, const Bytes& b) {
  const int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return order != 0 ? order < 0 : a.size() < b.size();
}

bool same(const Bytes& expected, std::span<const std::uint8_t> bytes) {
  return !expected.empty() &&
         std::equal(expected.begin(), expected.end(), bytes.begin(), bytes.end());
}

int revocationCount(CMS_ContentInfo* cms) {
  STACK_OF(X509_CRL)* lists = CMS_get1_crls(cms);
  const int count = lists == nullptr ? 0 : sk_X509_CRL_num(lists);
  sk_X509_CRL_pop_free(lists, X509_CRL_free);
  return count;
}

Bytes octetsOf(const ASN1_OCTET_STRING* string) {
  const unsigned char* data = ASN1_STRING_get0_data(string);
  return Bytes(data, data + ASN1_STRING_length(string));
}

// The one block for these parts: the form checkedBlock's comment shows.
Bytes canonicalBlock(std::span<const std::uint8_t> content, X509* leaf, X509* intermediate,
                     std::span<const std::uint8_t> signature) {
  Bytes certificates[] = {derOf(leaf, i2d_X509), derOf(intermediate, i2d_X509)};
  const Bytes issuer = derOf(X509_get_issuer_name(leaf), i2d_X509_NAME);
  const Bytes serial = derOf(X509_get0_serialNumber(leaf), i2d_ASN1_INTEGER);
  if (certificates[0].empty() || certificates[1].empty() || issuer.empty() || serial.empty())
    return {};
  if (derBefore(certificates[1], certificates[0])) std::swap(certificates[0], certificates[1]);
  const Bytes signerInfo =
      tagged(kSequence, joined({kVersion1, tagged(kSequence, joined({issuer, serial})),
                                tagged(kSequence, kSha256), tagged(kSequence, kEcdsaWithSha256),
                                tagged(kOctetString, Bytes(signature.begin(), signature.end()))}));
  const Bytes encapsulated = tagged(
      kSequence, joined({kData, tagged(kContext0, tagged(kOctetString,
                                                         Bytes(content.begin(), content.end())))}));
  const Bytes signedData =
      tagged(kSequence, joined({kVersion1, tagged(kSet, tagged(kSequence, kSha256)), encapsulated,
                                tagged(kContext0, joined({certificates[0], certificates[1]})),
                                tagged(kSet, signerInfo)}));
  return tagged(kSequence, joined({kSignedData, tagged(kContext0, signedData)}));
}

SignatureBlock refused(Refusal refusal) { return {nullptr, nullptr, nullptr, refusal}; }

}  // namespace

SignatureBlock checkedBlock(std::span<const std::uint8_t> bytes) {
  SignatureBlock block;
  if (bytes.empty() || bytes.size() > 0x7fffffff) return block;
  const unsigned char* cursor = bytes.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (!cms || cursor != bytes.data() + bytes.size()) return block;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return block;
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) return block;
  if (CMS_is_detached(cms.get()) != 0) return block;

  // The faults worth naming first; the comparison with the canonical block catches the rest.
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1)
    return refused(Refusal::kSignerCount);
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
  if (CMS_unsigned_get_attr_count(signer) > 0) return refused(Refusal::kUnsignedAttributes);
  CertificatesPtr certificates(CMS_get1_certs(cms.get()));
  if (!certificates || sk_X509_num(certificates.get()) != 2)
    return refused(Refusal::kCertificateSet);
  if (revocationCount(cms.get()) != 0) return refused(Refusal::kRevocationInformation);

  // Which certificate the block names as the leaf is part of its encoding: try both.
  const Bytes signature = octetsOf(CMS_SignerInfo_get0_signature(signer));
  const auto content = unverifiedContent(cms.get());
  int leaf = -1;
  for (int i = 0; i < 2 && leaf < 0; ++i) {
    X509* candidate = sk_X509_value(certificates.get(), i);
    X509* other = sk_X509_value(certificates.get(), 1 - i);
    if (same(canonicalBlock(content, candidate, other, signature), bytes)) leaf = i;
  }
  if (leaf < 0) return refused(Refusal::kNonCanonicalSignature);
  const auto high = highS(X509_get0_pubkey(sk_X509_value(certificates.get(), leaf)), signature);
  if (!high) return refused(Refusal::kNonCanonicalSignature);
  if (*high) return refused(Refusal::kHighS);

  X509* carried[] = {sk_X509_value(certificates.get(), leaf),
                     sk_X509_value(certificates.get(), 1 - leaf)};
  if (X509_up_ref(carried[0]) != 1) return block;
  block.leaf.reset(carried[0]);
  if (X509_up_ref(carried[1]) != 1) return block;
  block.intermediate.reset(carried[1]);
  block.cms = std::move(cms);
  block.refusal = Refusal::kNone;
  return block;
}

CmsPtr canonicalSignedData(std::span<const std::uint8_t> bytes) { return checkedBlock(bytes).cms; }

std::span<const std::uint8_t> unverifiedContent(CMS_ContentInfo* cms) {
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (content == nullptr || *content == nullptr) return {};
  return {ASN1_STRING_get0_data(*content), static_cast<std::size_t>(ASN1_STRING_length(*content))};
}

}  // namespace ostrel::codesign
