#include "platform/codesign/signing.h"

#include <openssl/pem.h>

#include "platform/codesign/code_record.h"
#include "platform/codesign/ecdsa_form.h"
#include "platform/codesign/elf_layout.h"
#include "platform/codesign/signature_block.h"
#include "platform/codesign/signed_layout.h"

namespace ostrel::codesign {

namespace {

BioPtr memoryOf(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

CertificatesPtr certificatesFrom(std::string_view pem) {
  CertificatesPtr certificates(sk_X509_new_null());
  BioPtr bio = memoryOf(pem);
  if (!certificates || !bio) return nullptr;
  while (X509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (sk_X509_push(certificates.get(), certificate.get()) <= 0) return nullptr;
    certificate.release();
  }
  return certificates;
}

// ECDSA signs with a random nonce, so half of all signatures come out with a high s: the
// signature is replaced by its low-s twin, which the same key verifies. Deterministic,
// unlike signing again until s happens to be low.
bool lowSApplied(CMS_ContentInfo* cms, EVP_PKEY* key) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return false;
  ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(sk_CMS_SignerInfo_value(signers, 0));
  const std::span<const std::uint8_t> signature(
      ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
  const auto high = highS(key, signature);
  if (!high) return false;
  if (!*high) return true;
  const std::vector<std::uint8_t> twin = twinOf(key, signature);
  return !twin.empty() && ASN1_STRING_set(value, twin.data(), static_cast<int>(twin.size())) == 1;
}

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
  if (!loaded.identity.key) return {{}, "key is not a PEM private key"};
  CertificatesPtr leaves = certificatesFrom(leafPem);
  if (!leaves || sk_X509_num(leaves.get()) != 1)
    return {{}, "certificate is not exactly one PEM certificate"};
  loaded.identity.leaf.reset(sk_X509_shift(leaves.get()));
  if (X509_check_private_key(loaded.identity.leaf.get(), loaded.identity.key.get()) != 1)
    return {{}, "key does not belong to the certificate"};
  loaded.identity.chain = certificatesFrom(chainPem);
  if (!loaded.identity.chain) return {{}, "chain is not PEM certificates"};
  for (int i = 0; i < sk_X509_num(loaded.identity.chain.get()); ++i)
    if (X509_self_signed(sk_X509_value(loaded.identity.chain.get(), i), 0) == 1)
      return {{}, "chain holds a self-signed certificate: leave the root out"};
  return loaded;
}

std::vector<std::uint8_t> signatureOver(std::span<const std::uint8_t> content,
                                        const SigningIdentity& identity) {
  BioPtr contentBio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!contentBio) return {};
  // Binary: the record is signed byte for byte; no signed attributes: nothing in the
  // signature depends on the time or the signer's configuration.
  CmsPtr cms(CMS_sign(identity.leaf.get(), identity.key.get(), identity.chain.get(),
                      contentBio.get(), CMS_BINARY | CMS_NOATTR | CMS_NOSMIMECAP));
  if (!cms || !lowSApplied(cms.get(), identity.key.get())) return {};
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &der);
  if (length <= 0) return {};
  std::vector<std::uint8_t> signature(der, der + length);
  OPENSSL_free(der);
  return signature;
}

Signing signedCode(std::span<const std::uint8_t> code, std::string_view identifier,
                   const SigningIdentity& identity) {
  if (carriesSignatureBlock(code)) return {{}, "already signed"};
  if (!elfWithin(code)) return {{}, "not a well-formed ELF64 executable"};
  if (!identity.key || !identity.leaf || !identity.chain) return {{}, "no signing identity"};
  if (EVP_PKEY_get_base_id(identity.key.get()) != EVP_PKEY_EC)
    return {{}, "key is not an EC (ECDSA) key"};
  if (!onlyIssuerCarried(identity))
    return {{}, "chain must be exactly the one intermediate that issued the leaf"};
  const auto record = recordFor(code, identifier);
  if (!record) return {{}, "identifier must be 1 to 255 letters, digits, '.', '-' or '_'"};
  const std::vector<std::uint8_t> signature = signatureOver(encoded(*record), identity);
  if (signature.empty()) return {{}, "signing failed"};
  if (signature.size() > kMaxSignatureSize)
    return {{}, "signature too large: too big certificates"};
  if (checkedBlock(signature).refusal != Refusal::kNone)
    return {{}, "signature block not in its canonical form"};
  return {signedFile(code, signature), {}};
}

}  // namespace ostrel::codesign
