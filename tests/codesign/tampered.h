// Signature blocks changed as anyone can change them without the signing key: through
// OpenSSL's CMS functions, or rebuilt field by field in DER.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <openssl/cms.h>

namespace ostrel::test::codesign {

using Bytes = std::vector<std::uint8_t>;

// DER: the tag, the definite length in its shortest form, the value.
Bytes tagged(std::uint8_t tag, const Bytes& value);
Bytes joined(const std::vector<Bytes>& parts);

// The signature block of a signed file, and the file with another block in its place.
Bytes blockOf(const Bytes& file);
Bytes withBlock(const Bytes& file, const Bytes& block);

// The file with its block parsed by OpenSSL, changed by `change` and encoded again.
Bytes reencodedWith(const Bytes& file, const std::function<bool(CMS_ContentInfo*)>& change);

Bytes withUnsignedAttribute(const Bytes& file, std::size_t size);
Bytes withCertificateAdded(const Bytes& file, const std::string& certificatePem);
// The high-s twin (r, n - s) of the signature, under the leaf's key.
Bytes withSignatureTwin(const Bytes& file, const std::string& leafPem);
// Whether the file's signature has a high s under the leaf's key (false when not ECDSA DER).
bool signatureHasHighS(const Bytes& file, const std::string& leafPem);
// A revocation list issued by `issuer` (PEM certificate and key) added to the block.
Bytes withRevocationList(const Bytes& file, const std::string& issuerPem,
                         const std::string& issuerKeyPem);

// The DER of the leaf's subject key identifier (an OCTET STRING's value).
Bytes subjectKeyIdentifierOf(const std::string& leafPem);

// The members of a constructed DER element (a certificate: tbsCertificate,
// signatureAlgorithm, signatureValue), each a complete DER element.
std::vector<Bytes> elementsOf(const Bytes& element);
// The DER of a PEM certificate, and a SHA-256 digest.
Bytes certificateDer(const std::string& certificatePem);
Bytes sha256Of(const Bytes& bytes);
// The certificate with its issuer's ECDSA signature (r, s) replaced by the twin (r, n - s),
// which the issuer's key (`issuerPem`) verifies alike: anyone can make it without a key.
Bytes certificateTwin(const Bytes& certificate, const std::string& issuerPem);
// The members of a DER SET OF put in its order: ascending, compared as byte strings.
void inDerOrder(std::vector<Bytes>& elements);
// The file with the carried certificate `certificatePem` replaced by its twin, everything
// else as signed. `leafPem` names the signer (the replaced certificate may be the leaf).
Bytes withCertificateTwin(const Bytes& file, const std::string& leafPem,
                          const std::string& certificatePem, const std::string& issuerPem);

// Every field of a canonical block, each as its complete DER element unless said otherwise;
// block() puts them together exactly as the signer does.
struct BlockParts {
  Bytes version;                        // SignedData version
  std::vector<Bytes> digestAlgorithms;  // members of the SET, in the order given
  Bytes content;                        // the record, as the OCTET STRING's value
  std::vector<Bytes> certificates;      // members of [0], in the order given
  Bytes revocation;                     // the [1] element, absent when empty
  std::vector<Bytes> signers;           // members of signerInfos; empty: the one signer below
  Bytes signerVersion;
  Bytes signerIdentifier;
  Bytes digestAlgorithm;
  Bytes signedAttributes;  // the [0] element, absent when empty
  Bytes signatureAlgorithm;
  Bytes signature;           // the OCTET STRING's value
  Bytes unsignedAttributes;  // the [1] element, absent when empty
  Bytes signer() const;
  Bytes block() const;
};
// The parts of the canonical block of a file signed with `leafPem`.
BlockParts partsOf(const Bytes& file, const std::string& leafPem);

}  // namespace ostrel::test::codesign
