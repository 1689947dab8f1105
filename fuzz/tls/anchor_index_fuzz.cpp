// Feeds arbitrary bundles to the CA bundle scanner. Whatever it indexes, the library's own
// PEM reader must read alike: the same certificates with the same subjects, in the same
// order, and nothing more; and two subjects fold alike exactly when the library compares
// them equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <vector>

#include "relay/tls/anchor_index.h"

namespace {

bool sameBytes(const ostrel::tavrin::BundleBytes& all, std::size_t offset, std::size_t size,
               const unsigned char* bytes, std::size_t length) {
  return size == length && std::memcmp(all.data() + offset, bytes, size) == 0;
}

// The certificate the anchor's bytes make, encoded again: what verification would see.
bool sameCertificate(X509* read, const ostrel::tavrin::BundleBytes& all, std::size_t offset,
                     std::size_t size) {
  const unsigned char* at = all.data() + offset;
  X509* parsed = d2i_X509(nullptr, &at, static_cast<long>(size));
  unsigned char* a = nullptr;
  unsigned char* b = nullptr;
  const int aSize = i2d_X509(read, &a);
  const int bSize = parsed != nullptr ? i2d_X509(parsed, &b) : -1;
  const bool same =
      aSize > 0 && aSize == bSize && std::memcmp(a, b, static_cast<std::size_t>(aSize)) == 0;
  OPENSSL_free(a);
  OPENSSL_free(b);
  X509_free(parsed);
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  ostrel::tavrin::foldedName(input);
  const ostrel::tavrin::AnchorIndex index = ostrel::tavrin::indexedAnchors({data, data + size});
  if (index.anchors.empty()) return 0;

  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
  std::vector<X509*> read;
  for (const auto& anchor : index.anchors) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) std::abort();
    read.push_back(cert);
    const unsigned char* subject = nullptr;
    std::size_t subjectLength = 0;
    if (!sameCertificate(cert, index.der, anchor.offset, anchor.size) ||
        X509_NAME_get0_der(X509_get_subject_name(cert), &subject, &subjectLength) != 1 ||
        !sameBytes(index.der, anchor.subjectOffset, anchor.subjectSize, subject, subjectLength)) {
      std::abort();
    }
  }
  if (X509* more = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) std::abort();
  BIO_free(bio);
  ERR_clear_error();

  for (std::size_t i = 0; i < read.size(); ++i) {
    for (std::size_t j = i + 1; j < read.size(); ++j) {
      const auto& a = index.anchors[i].subjectKey;
      const auto& b = index.anchors[j].subjectKey;
      if (!a || !b) continue;
      const bool equal =
          X509_NAME_cmp(X509_get_subject_name(read[i]), X509_get_subject_name(read[j])) == 0;
      if ((*a == *b) != equal) std::abort();
    }
  }
  for (X509* cert : read)
    X509_free(cert);
  return 0;
}
