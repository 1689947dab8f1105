/*
 * Loads a signing identity from PEM text and produces signed files with it. signedCode checks the
 * code and the identity, makes a record of the code, has signatureOver sign that record, and puts
 * the file together only after the new block has passed the check the verifier uses. signatureOver
 * builds the attributes, signs them, brings the signature to its low-s form and wraps all of it in
 * the canonical block. Failures come back as empty results, with a message where the result type
 * has room for one.
 */
#include "platform/codesign/signing.h"

#include <openssl/pem.h>

#include "platform/codesign/code_record.h"
#include "platform/codesign/ecdsa_form.h"
#include "platform/codesign/elf_layout.h"
#include "platform/codesign/signature_block.h"
#include "platform/codesign/signed_layout.h"

namespace ostrel::codesign {

namespace {

// The BIO reads the text in place without copying it, so the text must outlive the BIO.
BioPtr memoryOf(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

CertificatesPtr certificatesFrom(std::string_view pem) {
  CertificatesPtr certificates(sk_X509_new_null());
  BioPtr bio = memoryOf(pem);
  if (!certificates || !bio) return nullptr;
  while (X509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    // The stack takes over the certificate only when the push succeeds, so ownership is released
    // after it; releasing earlier would leak the certificate on failure.
    if (sk_X509_push(certificates.get(), certificate.get()) <= 0) return nullptr;
    certificate.release();
  }
  return certificates;
}

// ECDSA signs with a random nonce, so half of all signatures come out with a high s: the
// signature is replaced by its low-s twin, which the same key verifies. Deterministic,
// unlike signing again until s happens to be low.
std::vector<std::uint8_t> lowS(EVP_PKEY* key, std::vector<std::uint8_t> signature) {
  const auto high = highS(key, signature);
  if (!high) return {};
  return *high ? twinOf(key, signature) : signature;
}

// The ECDSA signature with SHA-256 of `message` under `key`, DER.
std::vector<std::uint8_t> signedWith(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  DigestContextPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    return {};
  std::size_t size = 0;
  // Called without a buffer, EVP_DigestSign only reports the largest size a signature can have.
  // The second call sets the true size, which is often smaller because DER integers vary in
  // length: for a P-256 key at most 72 bytes, commonly 70 or 71. The resize removes the unused
  // tail, which would otherwise count as part of the signature.
  if (EVP_DigestSign(context.get(), nullptr, &size, message.data(), message.size()) != 1) return {};
  std::vector<std::uint8_t> signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1)
    return {};
  signature.resize(size);
  return signature;
}

// The issuer is the first argument of X509_check_issued. It compares names and key identifiers and
// does not verify the leaf's signature.
bool onlyIssuerCarried(const SigningIdentity& identity) {
  return sk_X509_num(identity.chain.get()) == 1 &&
         X509_check_issued(sk_X509_value(identity.chain.get(), 0), identity.leaf.get()) ==
             X509_V_OK;
}

}  // namespace

LoadedIdentity identityFromPem(std::string_view keyPem, std::string_view leafPem,
                               std::string_view chainPem) {
  LoadedIdentity loaded;
  BioPtr keyBio = memoryOf(keyPem);
  loaded.identity.key.reset(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Every failure returns a new, empty identity, so a caller never receives one that is partly
  // loaded.
  if (!loaded.identity.key) return {{}, "key is not a PEM private key"};
  CertificatesPtr leaves = certificatesFrom(leafPem);
  if (!leaves || sk_X509_num(leaves.get()) != 1)
    return {{}, "certificate is not exactly one PEM certificate"};
  // Taking the certificate out of the stack passes its ownership to the identity, so the stack no
  // longer frees it.
  loaded.identity.leaf.reset(sk_X509_shift(leaves.get()));
  if (X509_check_private_key(loaded.identity.leaf.get(), loaded.identity.key.get()) != 1)
    return {{}, "key does not belong to the certificate"};
  loaded.identity.chain = certificatesFrom(chainPem);
  if (!loaded.identity.chain) return {{}, "chain is not PEM certificates"};
  // The number of certificates is not limited here; signedCode asks for exactly one.
  for (int i = 0; i < sk_X509_num(loaded.identity.chain.get()); ++i)
    if (X509_self_signed(sk_X509_value(loaded.identity.chain.get(), i), 0) == 1)
      return {{}, "chain holds a self-signed certificate: leave the root out"};
  return loaded;
}

std::vector<std::uint8_t> signatureOver(std::span<const std::uint8_t> content,
                                        const SigningIdentity& identity) {
  // The block is written here in its one form rather than by CMS_sign, which adds a signing
  // time to every signature that has signed attributes: nothing in the signature may depend
  // on the time or the signer's configuration.
  if (!identity.key || !identity.leaf || !identity.chain) return {};
  std::vector<X509*> chain;
  for (int i = 0; i < sk_X509_num(identity.chain.get()); ++i)
    chain.push_back(sk_X509_value(identity.chain.get(), i));
  // The signature is made over these attributes and reaches the content only through the digest
  // among them.
  const auto attributes = signedAttributes(content, identity.leaf.get(), chain);
  if (attributes.empty()) return {};
  const auto signature = lowS(identity.key.get(), signedWith(identity.key.get(), attributes));
  if (signature.empty()) return {};
  return canonicalBlock(content, identity.leaf.get(), chain, signature);
}

Signing signedCode(std::span<const std::uint8_t> code, std::string_view identifier,
                   const SigningIdentity& identity) {
  // Signing a signed file again would make the old block and trailer part of the code.
  if (carriesSignatureBlock(code)) return {{}, "already signed"};
  if (!elfWithin(code)) return {{}, "not a well-formed ELF64 executable"};
  if (!identity.key || !identity.leaf || !identity.chain) return {{}, "no signing identity"};
  if (EVP_PKEY_get_base_id(identity.key.get()) != EVP_PKEY_EC)
    return {{}, "key is not an EC (ECDSA) key"};
  if (!onlyIssuerCarried(identity))
    return {{}, "chain must be exactly the one intermediate that issued the leaf"};
  const auto record = recordFor(code, identifier);
  if (!record) return {{}, "identifier must be 1 to 255 letters, digits, '.', '-' or '_'"};
  // Only the encoded record is signed, not the code; the verifier compares the record with the
  // code separately.
  const std::vector<std::uint8_t> signature = signatureOver(encoded(*record), identity);
  if (signature.empty()) return {{}, "signing failed"};
  if (signature.size() > kMaxSignatureSize)
    return {{}, "signature too large: too big certificates"};
  // Applies the verifier's own test of form before anything is returned, so a departure from it
  // shows at signing time. It says nothing about whether the chain leads to an anchor.
  if (checkedBlock(signature).refusal != Refusal::kNone)
    return {{}, "signature block not in its canonical form"};
  return {signedFile(code, signature), {}};
}

}  // namespace ostrel::codesign
