/*
 * Makes altered copies of a signed file for tests, by two routes. The first decodes the file's CMS
 * block with OpenSSL, lets a callback change the structure and encodes it again; the second splits
 * the block into DER pieces with partsOf, lets the caller swap pieces, and puts them together with
 * BlockParts::block(). Both routes read the block through blockOf and finish in withBlock, which
 * pairs the file's code part with the new block. A step that fails mostly aborts the process, so
 * that a test does not go on with a half-made input.
 */
#include "tests/codesign/tampered.h"

#include <algorithm>
#include <cstdlib>
#include <openssl/pem.h>

#include "platform/codesign/ecdsa_form.h"
#include "platform/codesign/openssl_handles.h"
#include "platform/codesign/signature_block.h"
#include "platform/codesign/signed_layout.h"
#include "tests/fixtures/codesign/pki.h"

namespace ostrel::test::codesign {

using namespace ostrel::codesign;

namespace {

template <typename Object, typename Encoder>
Bytes derOf(Object* object, Encoder encoder) {
  // A null pointer makes the i2d function allocate the buffer itself, which is why the copy is
  // followed by OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = encoder(object, &der);
  // The i2d functions report failure as zero or a negative length, so the range copied below is
  // never empty.
  if (length <= 0) std::abort();
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// The pointer is borrowed from `cms` and must not outlive it. Signers after the first are ignored.
CMS_SignerInfo* onlySigner(CMS_ContentInfo* cms) {
  return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
}

// Copies the content octets alone, without tag and length, so the result stays valid once the
// owning structure is freed.
Bytes octetsOf(const ASN1_STRING* string) {
  const unsigned char* data = ASN1_STRING_get0_data(string);
  return Bytes(data, data + ASN1_STRING_length(string));
}

}  // namespace

Bytes tagged(std::uint8_t tag, const Bytes& value) {
  Bytes out{tag};
  // Up to 127 the length is a single byte; from 128 a count byte comes first, followed by the
  // length itself.
  if (value.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(value.size()));
  } else {
    Bytes length;
    // Taking the low byte first and inserting it at the front gives big-endian order with no
    // leading zero: 300 becomes 01 2c, and the header reads tag, 82, 01, 2c.
    for (std::size_t rest = value.size(); rest != 0; rest >>= 8)
      length.insert(length.begin(), rest & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// An empty part adds nothing, which is how absent optional fields drop out of a rebuilt block.
Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes blockOf(const Bytes& file) {
  const auto layout = signedLayout(file);
  if (!layout) std::abort();
  return Bytes(layout->signature.begin(), layout->signature.end());
}

Bytes withBlock(const Bytes& file, const Bytes& block) {
  const auto layout = signedLayout(file);
  if (!layout) std::abort();
  return signedFile(layout->code, block);
}

Bytes reencodedWith(const Bytes& file, const std::function<bool(CMS_ContentInfo*)>& change) {
  const Bytes block = blockOf(file);
  // d2i moves the pointer it is given past what it has read, so it gets a cursor of its own.
  const unsigned char* cursor = block.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(block.size())));
  if (!cms || !change(cms.get())) std::abort();
  return withBlock(file, derOf(cms.get(), i2d_CMS_ContentInfo));
}

// The signer's signature does not cover unsigned attributes, so the block grows by a value of
// `size` bytes while the signature still verifies.
Bytes withUnsignedAttribute(const Bytes& file, std::size_t size) {
  return reencodedWith(file, [size](CMS_ContentInfo* cms) {
    const Bytes chosen(size, 0x41);
    return CMS_unsigned_add1_attr_by_txt(onlySigner(cms), "1.3.6.1.4.1.99999.1",
                                         V_ASN1_OCTET_STRING, chosen.data(),
                                         static_cast<int>(chosen.size())) == 1;
  });
}

Bytes withCertificateAdded(const Bytes& file, const std::string& certificatePem) {
  return reencodedWith(file, [&](CMS_ContentInfo* cms) {
    // CMS_add1_cert takes its own reference, so this handle can be released when the callback
    // returns.
    X509Ptr certificate = certificateFrom(certificatePem);
    return certificate && CMS_add1_cert(cms, certificate.get()) == 1;
  });
}

Bytes withSignatureTwin(const Bytes& file, const std::string& leafPem) {
  return reencodedWith(file, [&](CMS_ContentInfo* cms) {
    X509Ptr leaf = certificateFrom(leafPem);
    // This is the string inside the CMS structure, not a copy: setting it below changes what
    // reencodedWith encodes. An empty twin makes the callback return false, which aborts.
    ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(onlySigner(cms));
    const Bytes twin = twinOf(X509_get0_pubkey(leaf.get()), octetsOf(value));
    return !twin.empty() && ASN1_STRING_set(value, twin.data(), static_cast<int>(twin.size())) == 1;
  });
}

bool signatureHasHighS(const Bytes& file, const std::string& leafPem) {
  const Bytes block = blockOf(file);
  const unsigned char* cursor = block.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(block.size())));
  X509Ptr leaf = certificateFrom(leafPem);
  if (!cms || !leaf) std::abort();
  const auto high = highS(X509_get0_pubkey(leaf.get()),
                          octetsOf(CMS_SignerInfo_get0_signature(onlySigner(cms.get()))));
  return high.value_or(false);
}

Bytes withRevocationList(const Bytes& file, const std::string& issuerPem,
                         const std::string& issuerKeyPem) {
  return reencodedWith(file, [&](CMS_ContentInfo* cms) {
    X509Ptr issuer = certificateFrom(issuerPem);
    KeyPtr key = keyFrom(issuerKeyPem);
    X509_CRL* list = X509_CRL_new();
    // A fixed time keeps the list's date independent of when the test runs.
    ASN1_TIME* now = ASN1_TIME_set(nullptr, 1700000000);
    // The chain stops at the first failure. Signing comes after the fields are set because it
    // covers them, and it returns the signature's size, hence the comparison with zero.
    const bool made =
        issuer && key && list && now && X509_CRL_set_version(list, X509_CRL_VERSION_2) == 1 &&
        X509_CRL_set_issuer_name(list, X509_get_subject_name(issuer.get())) == 1 &&
        X509_CRL_set1_lastUpdate(list, now) == 1 &&
        X509_CRL_sign(list, key.get(), EVP_sha256()) > 0 && CMS_add1_crl(cms, list) == 1;
    // Reached on success and failure alike: both free functions accept null, and CMS_add1_crl has
    // taken its own reference to the list.
    ASN1_TIME_free(now);
    X509_CRL_free(list);
    return made;
  });
}

Bytes subjectKeyIdentifierOf(const std::string& leafPem) {
  X509Ptr leaf = certificateFrom(leafPem);
  // Null also when the certificate has no such extension, which then aborts.
  const ASN1_OCTET_STRING* identifier = leaf ? X509_get0_subject_key_id(leaf.get()) : nullptr;
  if (identifier == nullptr) std::abort();
  return octetsOf(identifier);
}

// Walks one level only; nested elements stay inside their parent's bytes.
std::vector<Bytes> elementsOf(const Bytes& element) {
  std::vector<Bytes> members;
  // Skips the outer header. For 30 82 01 2c the second byte announces two length bytes, so the
  // members start at offset 4.
  std::size_t at = element.at(1) < 0x80 ? 2 : 2 + (element.at(1) & 0x7f);
  while (at < element.size()) {
    std::size_t header = 2, length = element.at(at + 1);
    if (length == 0x81) header = 3, length = element.at(at + 2);
    if (length == 0x82)
      header = 4, length = std::size_t{element.at(at + 2)} << 8 | element.at(at + 3);
    // A member reaching past the end aborts, so no slice leaves `element`.
    if (at + header + length > element.size()) std::abort();
    members.emplace_back(element.begin() + static_cast<long>(at),
                         element.begin() + static_cast<long>(at + header + length));
    at += header + length;
  }
  return members;
}

Bytes certificateDer(const std::string& certificatePem) {
  X509Ptr certificate = certificateFrom(certificatePem);
  if (!certificate) std::abort();
  // partsOf encodes the carried certificates with the same function, which lets
  // withCertificateTwin find one by comparing bytes.
  return derOf(certificate.get(), i2d_X509);
}

Bytes sha256Of(const Bytes& bytes) {
  Bytes digest(32);
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != 32)
    std::abort();
  return digest;
}

Bytes certificateTwin(const Bytes& certificate, const std::string& issuerPem) {
  auto fields = elementsOf(certificate);
  if (fields.size() != 3) std::abort();
  // BIT STRING { no unused bits, DER ECDSA-Sig-Value }
  const Bytes& value = fields[2];
  // For 03 47 00 the header is 2 bytes, the unused-bits byte is at offset 2 and the signature
  // starts at offset 3.
  const std::size_t header = value.at(1) < 0x80 ? 2 : 2 + (value.at(1) & 0x7f);
  if (value.at(header) != 0x00) std::abort();
  const Bytes signature(value.begin() + static_cast<long>(header) + 1, value.end());
  X509Ptr issuer = certificateFrom(issuerPem);
  if (!issuer) std::abort();
  Bytes twin = twinOf(X509_get0_pubkey(issuer.get()), signature);
  if (twin.empty()) std::abort();
  // Puts back the unused-bits byte. tagged then recomputes the lengths, since the twin's DER can
  // be longer or shorter than the original's.
  twin.insert(twin.begin(), 0x00);
  fields[2] = tagged(0x03, twin);
  return tagged(0x30, joined(fields));
}

// GCC 12 at -O3 finds a memcmp bound of 2^63 bytes or more inside the vectors' ordering, on a
// path where a size would be negative: a false positive of its -Wstringop-overread, silenced
// for this sort alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
void inDerOrder(std::vector<Bytes>& elements) { std::sort(elements.begin(), elements.end()); }
#pragma GCC diagnostic pop

Bytes withCertificateTwin(const Bytes& file, const std::string& leafPem,
                          const std::string& certificatePem, const std::string& issuerPem) {
  BlockParts parts = partsOf(file, leafPem);
  const Bytes original = certificateDer(certificatePem);
  const Bytes twin = certificateTwin(original, issuerPem);
  const auto at = std::find(parts.certificates.begin(), parts.certificates.end(), original);
  if (at == parts.certificates.end()) std::abort();
  *at = twin;
  // The twin's bytes differ from the original's, so its place in the sorted set may differ too.
  inDerOrder(parts.certificates);
  return withBlock(file, parts.block());
}

Bytes BlockParts::signer() const {
  // `signature` holds the bare value and is wrapped here; the other fields already carry their own
  // tags.
  return tagged(0x30, joined({signerVersion, signerIdentifier, digestAlgorithm, signedAttributes,
                              signatureAlgorithm, tagged(0x04, signature), unsignedAttributes}));
}

// Lengths are computed from the inside out, so a resized field needs no other adjustment. Once
// `signers` has a member, the single signer's fields no longer affect the result.
Bytes BlockParts::block() const {
  const Bytes signedData = tagged(
      0x30,
      joined(
          {version, tagged(0x31, joined(digestAlgorithms)),
           tagged(0x30, joined({{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01},
                                tagged(0xa0, tagged(0x04, content))})),
           tagged(0xa0, joined(certificates)), revocation,
           tagged(0x31, signers.empty() ? signer() : joined(signers))}));
  return tagged(0x30, joined({{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02},
                              tagged(0xa0, signedData)}));
}

BlockParts partsOf(const Bytes& file, const std::string& leafPem) {
  const Bytes block = blockOf(file);
  const unsigned char* cursor = block.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(block.size())));
  X509Ptr leaf = certificateFrom(leafPem);
  if (!cms || !leaf) std::abort();
  const Bytes sha256 =
      tagged(0x30, {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01});
  BlockParts parts;
  // The version and algorithm fields are constants, not read from the file, so the parts match the
  // block only if it uses these same values.
  parts.version = {0x02, 0x01, 0x01};
  parts.digestAlgorithms = {sha256};
  const auto content = unverifiedContent(cms.get());
  parts.content.assign(content.begin(), content.end());
  // This is null for a block without certificates; sk_X509_num then gives -1 and the loop does not
  // run.
  CertificatesPtr certificates(CMS_get1_certs(cms.get()));
  for (int i = 0; i < sk_X509_num(certificates.get()); ++i)
    parts.certificates.push_back(derOf(sk_X509_value(certificates.get(), i), i2d_X509));
  parts.signerVersion = {0x02, 0x01, 0x01};
  // Built from the leaf passed in, not from the block, so `leafPem` has to be the signer's
  // certificate.
  parts.signerIdentifier =
      tagged(0x30, joined({derOf(X509_get_issuer_name(leaf.get()), i2d_X509_NAME),
                           derOf(X509_get0_serialNumber(leaf.get()), i2d_ASN1_INTEGER)}));
  parts.digestAlgorithm = sha256;
  CMS_SignerInfo* signer = onlySigner(cms.get());
  Bytes attributes;
  for (int i = 0; i < CMS_signed_get_attr_count(signer); ++i)
    attributes = joined({attributes, derOf(CMS_signed_get_attr(signer, i), i2d_X509_ATTRIBUTE)});
  // With no attributes the field stays empty and signer() leaves it out, instead of writing an
  // empty [0].
  if (CMS_signed_get_attr_count(signer) > 0) parts.signedAttributes = tagged(0xa0, attributes);
  parts.signatureAlgorithm =
      tagged(0x30, {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02});
  parts.signature = octetsOf(CMS_SignerInfo_get0_signature(onlySigner(cms.get())));
  // `revocation`, `signers` and `unsignedAttributes` are still empty here: a revocation list or
  // unsigned attribute in the file is not carried over.
  return parts;
}

}  // namespace ostrel::test::codesign
