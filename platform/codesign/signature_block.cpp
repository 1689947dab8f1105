/*
 * Writes the CMS block of a signed file as DER by hand, and accepts a received block only when it
 * equals what the same encoder would write. For signing, signedAttributes gives the bytes to sign
 * and canonicalBlock then places the signature in the finished block. For checking, checkedBlock
 * parses the input with OpenSSL, names particular faults first, then rebuilds the block from its
 * parsed parts and compares bytes. The encoding helpers report failure as an empty vector, which
 * their callers test before building further. The signature is not verified here.
 */
#include "platform/codesign/signature_block.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "platform/codesign/ecdsa_form.h"

namespace ostrel::codesign {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Object identifiers and the version, DER-encoded.
const Bytes kSignedData = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
// Serves twice: as the type of the embedded content and as the value of the content-type
// attribute, which have to agree.
const Bytes kData = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
const Bytes kSha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes kEcdsaWithSha256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
const Bytes kVersion1 = {0x02, 0x01, 0x01};
const Bytes kContentType = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};
const Bytes kMessageDigest = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};
const Bytes kSigningCertificateV2 = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                     0x0d, 0x01, 0x09, 0x10, 0x02, 0x2f};

constexpr std::uint8_t kSequence = 0x30, kSet = 0x31, kOctetString = 0x04, kContext0 = 0xa0;
// Equal in value to kContext0 but used differently: an explicit [0] wraps a complete element,
// while this one takes the place of the SET tag itself.
constexpr std::uint8_t kImplicitSet0 = 0xa0;  // [0] IMPLICIT SET OF

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One DER element: tag, length, value. Lengths below 128 take a single byte; longer ones take a
// byte of 0x80 plus the number of length octets, then the length in big-endian order without
// leading zeros. So 127 is written 7f, 128 is 81 80, and 300 is 82 01 2c. DER demands this
// shortest form, and the byte comparison in checkedBlock depends on it.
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

// Given a pointer to null, OpenSSL's i2d functions allocate the output buffer themselves, so it is
// copied and then released with OPENSSL_free. A failed encoding gives an empty result, which
// cannot be mistaken for a real one because an encoded element has at least a tag and a length.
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

// An empty `expected` means that encoding failed, so it never matches, not even against empty
// input.
bool same(const Bytes& expected, std::span<const std::uint8_t> bytes) {
  return !expected.empty() &&
         std::equal(expected.begin(), expected.end(), bytes.begin(), bytes.end());
}

// CMS_get1_crls hands over its own references, so the list and its entries are both freed here.
// Null means no lists and counts as zero.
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

// Empty on failure; a real digest has 32 bytes, so callers can tell the two apart.
Bytes sha256Of(const Bytes& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return Bytes(digest, digest + size);
}

// An attribute is a SEQUENCE of its type and a SET of values; here the set holds exactly one
// value, so there is nothing to sort inside it.
Bytes attribute(const Bytes& type, const Bytes& value) {
  return tagged(kSequence, joined({type, tagged(kSet, value)}));
}

// SigningCertificateV2 { certs { ESSCertIDv2 { certHash } ... } }, the leaf's first: the
// hash algorithm is sha256, DER's default, so it is left out; no issuerSerial, no policies.
Bytes signingCertificate(const std::vector<Bytes>& certificates) {
  std::vector<Bytes> ids;
  for (const Bytes& certificate : certificates) {
    const Bytes hash = sha256Of(certificate);
    // The certificate is tested as well as the hash, because an empty input still has a perfectly
    // good SHA-256 and would otherwise be bound without notice.
    if (certificate.empty() || hash.empty()) return {};
    ids.push_back(tagged(kSequence, tagged(kOctetString, hash)));
  }
  // Two sequences are nested: the inner one is the list of ids, the outer one is
  // SigningCertificateV2 itself. The ids keep the order given, since this is a SEQUENCE and not a
  // SET.
  return attribute(kSigningCertificateV2, tagged(kSequence, tagged(kSequence, joined(ids))));
}

// The members of the signed attribute set, in DER order.
std::vector<Bytes> attributeMembers(std::span<const std::uint8_t> content,
                                    const std::vector<Bytes>& certificates) {
  // The digest covers the content bytes alone, without the OCTET STRING header that assembled()
  // puts around them.
  const Bytes digest = sha256Of(Bytes(content.begin(), content.end()));
  Bytes binding = signingCertificate(certificates);
  if (digest.empty() || binding.empty()) return {};
  std::vector<Bytes> members = {attribute(kContentType, kData),
                                attribute(kMessageDigest, tagged(kOctetString, digest)),
                                std::move(binding)};
  // With a leaf and one intermediate the members have bodies of 24, 47 and 91 bytes, so they begin
  // 30 18, 30 2f and 30 5b and sort as content type, message digest, signing certificate. Sorting
  // rather than relying on that order keeps the set right for other chain lengths.
  std::sort(members.begin(), members.end(), derBefore);
  return members;
}

// The leaf, then the chain, DER; empty when one does not encode.
std::vector<Bytes> encodedCertificates(X509* leaf, std::span<X509* const> chain) {
  std::vector<Bytes> certificates = {derOf(leaf, i2d_X509)};
  for (X509* certificate : chain)
    certificates.push_back(derOf(certificate, i2d_X509));
  for (const Bytes& certificate : certificates)
    if (certificate.empty()) return {};
  return certificates;
}

// The signed attributes as the block carries them: each member re-encoded in the order
// parsed, so that any other order or member shows.
Bytes carriedAttributes(CMS_SignerInfo* signer) {
  Bytes members;
  for (int i = 0; i < CMS_signed_get_attr_count(signer); ++i) {
    const Bytes member = derOf(CMS_signed_get_attr(signer, i), i2d_X509_ATTRIBUTE);
    if (member.empty()) return {};
    members.insert(members.end(), member.begin(), member.end());
  }
  return tagged(kImplicitSet0, members);
}

// The carried signing-certificate attribute, DER; empty when there is not exactly one.
Bytes carriedBinding(CMS_SignerInfo* signer) {
  // The search starts before the first attribute, and the second call goes on after the one found,
  // so a repeated attribute is refused. The result is the whole attribute with its type, which
  // makes it directly comparable to what signingCertificate returns.
  const int at = CMS_signed_get_attr_by_NID(signer, NID_id_smime_aa_signingCertificateV2, -1);
  if (at < 0 || CMS_signed_get_attr_by_NID(signer, NID_id_smime_aa_signingCertificateV2, at) >= 0)
    return {};
  return derOf(CMS_signed_get_attr(signer, at), i2d_X509_ATTRIBUTE);
}

// The block for these parts with `attributes` (the [0] element) as its signed attributes.
Bytes assembled(std::span<const std::uint8_t> content, X509* leaf, std::span<X509* const> chain,
                const Bytes& attributes, std::span<const std::uint8_t> signature) {
  std::vector<Bytes> certificates = encodedCertificates(leaf, chain);
  // Issuer and serial number are the only fields here that say which certificate is the leaf; the
  // certificate set is sorted below and looks the same whichever is taken. checkedBlock relies on
  // this to find the leaf by trial.
  const Bytes issuer = derOf(X509_get_issuer_name(leaf), i2d_X509_NAME);
  const Bytes serial = derOf(X509_get0_serialNumber(leaf), i2d_ASN1_INTEGER);
  if (certificates.empty() || issuer.empty() || serial.empty() || attributes.empty()) return {};
  std::sort(certificates.begin(), certificates.end(), derBefore);
  const Bytes signerInfo =
      tagged(kSequence,
             joined({kVersion1, tagged(kSequence, joined({issuer, serial})),
                     tagged(kSequence, kSha256), attributes, tagged(kSequence, kEcdsaWithSha256),
                     tagged(kOctetString, Bytes(signature.begin(), signature.end()))}));
  const Bytes encapsulated = tagged(
      kSequence, joined({kData, tagged(kContext0, tagged(kOctetString,
                                                         Bytes(content.begin(), content.end())))}));
  const Bytes signedData = tagged(
      kSequence, joined({kVersion1, tagged(kSet, tagged(kSequence, kSha256)), encapsulated,
                         tagged(kContext0, joined(certificates)), tagged(kSet, signerInfo)}));
  return tagged(kSequence, joined({kSignedData, tagged(kContext0, signedData)}));
}

// A refusal always comes with a null `cms`, which is what callers test for.
SignatureBlock refused(Refusal refusal) { return {nullptr, nullptr, nullptr, refusal}; }

}  // namespace

// A new block starts out as kMalformedSignature with a null `cms`, so each plain `return block`
// below reports exactly that. The steps run from parsing, through the faults that have a name of
// their own, to the full byte comparison, and only then to the attributes and the form of the
// signature.
SignatureBlock checkedBlock(std::span<const std::uint8_t> bytes) {
  SignatureBlock block;
  if (bytes.empty() || bytes.size() > 0x7fffffff) return block;
  const unsigned char* cursor = bytes.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(bytes.size())));
  // The parser stops after one element, so the cursor has to stand at the end of the input;
  // otherwise bytes could follow the block unnoticed.
  if (!cms || cursor != bytes.data() + bytes.size()) return block;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return block;
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) return block;
  // Nonzero covers both absent content and a failure to tell.
  if (CMS_is_detached(cms.get()) != 0) return block;

  // The faults worth naming first; the comparison with the canonical block catches the rest.
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1)
    return refused(Refusal::kSignerCount);
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
  // OpenSSL gives a negative count when the field is absent. A field that is present but empty
  // gives zero and passes here, yet fails the comparison below, because the rebuilt block never
  // writes the field.
  if (CMS_unsigned_get_attr_count(signer) > 0) return refused(Refusal::kUnsignedAttributes);
  CertificatesPtr certificates(CMS_get1_certs(cms.get()));
  // Only the number is checked here. Whether one certificate issued the other is settled when the
  // chain is verified.
  if (!certificates || sk_X509_num(certificates.get()) != 2)
    return refused(Refusal::kCertificateSet);
  if (revocationCount(cms.get()) != 0) return refused(Refusal::kRevocationInformation);

  if (CMS_signed_get_attr_count(signer) <= 0) return refused(Refusal::kSignedAttributes);

  // Which certificate the block names as the leaf is part of its encoding: try both, with
  // the signed attributes as carried, so that a fault in them is named below.
  const Bytes signature = octetsOf(CMS_SignerInfo_get0_signature(signer));
  const auto content = unverifiedContent(cms.get());
  const Bytes attributes = carriedAttributes(signer);
  int leaf = -1;
  // Each round puts the candidate's issuer and serial number into the rebuilt block, so the wrong
  // candidate gives different bytes. If neither round matches, something else in the block departs
  // from the canonical form.
  for (int i = 0; i < 2 && leaf < 0; ++i) {
    X509* candidate = sk_X509_value(certificates.get(), i);
    X509* other = sk_X509_value(certificates.get(), 1 - i);
    if (same(assembled(content, candidate, {&other, 1}, attributes, signature), bytes)) leaf = i;
  }
  if (leaf < 0) return refused(Refusal::kNonCanonicalSignature);
  X509* carried[] = {sk_X509_value(certificates.get(), leaf),
                     sk_X509_value(certificates.get(), 1 - leaf)};
  const std::vector<Bytes> carriedDer = encodedCertificates(carried[0], {&carried[1], 1});
  const Bytes binding = carriedBinding(signer);
  if (binding.empty()) return refused(Refusal::kSignedAttributes);
  // Compared by itself before the whole set, so that wrong certificate hashes get their own
  // refusal and are not reported as a general attribute fault. The comparison needs the leaf
  // first, hence the order of `carried`.
  if (binding != signingCertificate(carriedDer)) return refused(Refusal::kCertificatesUnbound);
  if (attributes != tagged(kImplicitSet0, joined(attributeMembers(content, carriedDer))))
    return refused(Refusal::kSignedAttributes);
  const auto high = highS(X509_get0_pubkey(carried[0]), signature);
  if (!high) return refused(Refusal::kNonCanonicalSignature);
  if (*high) return refused(Refusal::kHighS);

  if (!reencodedIdentically(bytes)) return refused(Refusal::kNonCanonicalSignature);

  // The stack in `certificates` drops its references on return, so the result takes its own. `cms`
  // and the refusal are set last: if taking a reference fails, the block still has a null `cms`
  // and reads as refused.
  if (X509_up_ref(carried[0]) != 1) return block;
  block.leaf.reset(carried[0]);
  if (X509_up_ref(carried[1]) != 1) return block;
  block.intermediate.reset(carried[1]);
  block.cms = std::move(cms);
  block.refusal = Refusal::kNone;
  return block;
}

// CMS signs the attributes under the universal SET tag, although the block carries them under [0].
// The two encodings differ in their first byte only, which canonicalBlock replaces.
std::vector<std::uint8_t> signedAttributes(std::span<const std::uint8_t> content, X509* leaf,
                                           std::span<X509* const> chain) {
  const std::vector<Bytes> certificates = encodedCertificates(leaf, chain);
  const std::vector<Bytes> members =
      certificates.empty() ? std::vector<Bytes>{} : attributeMembers(content, certificates);
  return members.empty() ? Bytes{} : tagged(kSet, joined(members));
}

// The attributes are computed afresh here, so content, leaf and chain must be the same, with the
// chain in the same order, as those given to signedAttributes; otherwise the signature is not over
// what the block carries.
std::vector<std::uint8_t> canonicalBlock(std::span<const std::uint8_t> content, X509* leaf,
                                         std::span<X509* const> chain,
                                         std::span<const std::uint8_t> signature) {
  Bytes attributes = signedAttributes(content, leaf, chain);
  if (attributes.empty()) return {};
  attributes[0] = kImplicitSet0;  // the same members under [0] IMPLICIT
  return assembled(content, leaf, chain, attributes, signature);
}

bool reencodedIdentically(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > 0x7fffffff) return false;
  const unsigned char* cursor = bytes.data();
  const CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (!cms || cursor != bytes.data() + bytes.size()) return false;
  return same(derOf(cms.get(), i2d_CMS_ContentInfo), bytes);
}

CmsPtr canonicalSignedData(std::span<const std::uint8_t> bytes) { return checkedBlock(bytes).cms; }

// The span points into `cms` and is valid only as long as that object lives and keeps its content.
std::span<const std::uint8_t> unverifiedContent(CMS_ContentInfo* cms) {
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (content == nullptr || *content == nullptr) return {};
  return {ASN1_STRING_get0_data(*content), static_cast<std::size_t>(ASN1_STRING_length(*content))};
}

}  // namespace ostrel::codesign
