#include "platform/codesign/inspection.h"

#include <openssl/evp.h>

#include "platform/codesign/openssl_handles.h"
#include "platform/codesign/signature_block.h"
#include "platform/codesign/signed_layout.h"

namespace ostrel::codesign {

namespace {

std::string oneLine(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  const char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return "?";
  return hex({digest, size});
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

std::optional<Inspection> inspected(std::span<const std::uint8_t> file) {
  const auto layout = signedLayout(file);
  if (!layout) return std::nullopt;
  CmsPtr cms = canonicalSignedData(layout->signature);
  if (!cms) return std::nullopt;
  const auto record = decodedRecord(unverifiedContent(cms.get()));
  if (!record) return std::nullopt;
  Inspection inspection{*record, describes(*record, layout->code), {}};
  CertificatesPtr certificates(CMS_get1_certs(cms.get()));
  for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i) {
    X509* certificate = sk_X509_value(certificates.get(), i);
    inspection.certificates.push_back({oneLine(X509_get_subject_name(certificate)),
                                       oneLine(X509_get_issuer_name(certificate)),
                                       fingerprint(certificate)});
  }
  return inspection;
}

}  // namespace ostrel::codesign
