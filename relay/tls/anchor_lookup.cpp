#include "relay/tls/anchor_lookup.h"

#include <memory>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ostrel::tavrin {
namespace {

struct Pending {
  AnchorIndex index;
  std::vector<bool> added;  // parsed once, whatever came of it
};

std::span<const std::uint8_t> bytesAt(const AnchorIndex& index, std::size_t offset,
                                      std::size_t size) {
  return std::span<const std::uint8_t>(index.der).subspan(offset, size);
}

// The library's own comparison, for the names that cannot be folded.
bool sameName(std::span<const std::uint8_t> subject, const X509_NAME* name) {
  const unsigned char* at = subject.data();
  X509_NAME* parsed = d2i_X509_NAME(nullptr, &at, static_cast<long>(subject.size()));
  const bool same = parsed != nullptr && X509_NAME_cmp(parsed, name) == 0;
  X509_NAME_free(parsed);
  return same;
}

// The store asks only when it holds no certificate with this name: so every anchor that
// may carry the name is added now, together, and none is ever missed later.
int issuerLookedUp(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                   X509_OBJECT* found) {
  auto* pending = static_cast<Pending*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  const unsigned char* nameDer = nullptr;
  std::size_t nameSize = 0;
  if (type != X509_LU_X509 || pending == nullptr || store == nullptr ||
      X509_NAME_get0_der(name, &nameDer, &nameSize) != 1) {
    return 0;
  }
  const std::optional<std::string> key = foldedName({nameDer, nameSize});
  for (std::size_t i = 0; i < pending->index.anchors.size(); ++i) {
    const Anchor& anchor = pending->index.anchors[i];
    if (pending->added[i]) continue;
    const bool candidate =
        key && anchor.subjectKey
            ? *key == *anchor.subjectKey
            : sameName(bytesAt(pending->index, anchor.subjectOffset, anchor.subjectSize), name);
    if (!candidate) continue;
    pending->added[i] = true;
    const auto der = bytesAt(pending->index, anchor.offset, anchor.size);
    const unsigned char* at = der.data();
    X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
    if (certificate == nullptr) continue;
    // Fails only for want of memory: the anchor is then missing, and nothing is trusted in
    // its place.
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  // Answer with the store's own first match, as it would have found it itself. The
  // caller takes its reference from this object, so the object must not hold one.
  X509_OBJECT* stored =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* certificate = stored != nullptr ? X509_OBJECT_get0_X509(stored) : nullptr;
  if (certificate == nullptr || X509_OBJECT_set1_X509(found, certificate) != 1) return 0;
  X509_free(certificate);
  return 1;
}

void lookupFreed(X509_LOOKUP* lookup) {
  delete static_cast<Pending*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// One method for the process, never changed once made.
X509_LOOKUP_METHOD* anchorMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("ostrel bundle anchors");
    if (made != nullptr && (X509_LOOKUP_meth_set_get_by_subject(made, issuerLookedUp) != 1 ||
                            X509_LOOKUP_meth_set_free(made, lookupFreed) != 1)) {
      X509_LOOKUP_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

}  // namespace

bool anchorsAttached(X509_STORE* store, AnchorIndex index) {
  X509_LOOKUP_METHOD* method = anchorMethod();
  if (method == nullptr) return false;
  auto pending = std::make_unique<Pending>();
  pending->added.assign(index.anchors.size(), false);
  pending->index = std::move(index);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (lookup == nullptr || X509_LOOKUP_get_method_data(lookup) != nullptr) return false;
  if (X509_LOOKUP_set_method_data(lookup, pending.get()) != 1) return false;
  pending.release();  // now freed with the lookup, by lookupFreed
  return true;
}

}  // namespace ostrel::tavrin
