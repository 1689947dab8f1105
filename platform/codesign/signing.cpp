#include "platform/codesign/signing.h"

#include <openssl/pem.h>

#include "platform/codesign/code_record.h"
#include "platform/codesign/elf_layout.h"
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

}  // namespace

LoadedIdentity identityFromPem(std::string_view keyPem, std::string_view leafPem, std::string_view chainPem) {
  LoadedIdentity loaded;
  BioPtr keyBio = memoryOf(keyPem);
  loaded.identity.key.reset(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!loaded.identity.key) return {{}, "key is not a PEM private key"};
  CertificatesPtr leaves = certificatesFrom(leafPem);
  if (!leaves || sk_X509_num(leaves.get()) != 1) return {{}, "certificate is not exactly one PEM certificate"};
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

std::vector<std::uint8_t> signatureOver(std::span<const std::uint8_t> content, const SigningIdentity& identity) {
  BioPtr contentBio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!contentBio) return {};
  // Binary: the record is signed byte for byte; no signed attributes: nothing in the
  // signature depends on the time or the signer's configuration.
  CmsPtr cms(CMS_sign(identity.leaf.get(), identity.key.get(), identity.chain.get(), contentBio.get(),
                      CMS_BINARY | CMS_NOATTR | CMS_NOSMIMECAP));
  if (!cms) return {};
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
  const auto record = recordFor(code, identifier);
  if (!record) return {{}, "identifier must be 1 to 255 letters, digits, '.', '-' or '_'"};
  const std::vector<std::uint8_t> signature = signatureOver(encoded(*record), identity);
  if (signature.empty()) return {{}, "signing failed"};
  if (signature.size() > kMaxSignatureSize) return {{}, "signature too large: too many or too big certificates"};
  return {signedFile(code, signature), {}};
}

}  // namespace ostrel::codesign
