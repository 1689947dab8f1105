#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "common/unique_fd.h"
#include "check/checks.h"
#include "ostrel/config.h"
#include "relay/tls/context.h"

namespace ostrel::check {
namespace {

// The relay parses anchors only when a handshake asks for them, so its context holds none
// yet: count them as the library's own loader reads the file, which the relay's lazy
// loading matches anchor for anchor.
int anchorsIn(const char* bundle) {
  const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                      X509_STORE_free);
  if (!store || X509_STORE_load_file(store.get(), bundle) != 1) return 0;
  int count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

}  // namespace

Finding bundleTrusted(std::shared_ptr<ssl_ctx_st>& context) {
  const std::string bundle = config::kCaBundle;
  const std::string rebuild = "install it, or rebuild with -DOSTREL_CA_BUNDLE=FILE";
  UniqueFd file(open(config::kCaBundle, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    const int error = errno;
    const std::string why = "ca bundle: cannot read " + bundle + " (" + std::strerror(error) + ")";
    // The relay reads it as whichever user runs the host.
    if (error == EACCES) return failed(why + ": make it readable: chmod 0644 " + bundle);
    return failed(why + ": " + rebuild);
  }
  file.reset();
  // Loaded exactly as the relay loads it.
  context = tavrin::trusted({});
  const int anchors = context ? anchorsIn(config::kCaBundle) : 0;
  if (anchors == 0) {
    context.reset();
    return failed("ca bundle: " + bundle + " holds no usable PEM certificate: " + rebuild);
  }
  return passed("ca bundle: " + bundle + ", " + std::to_string(anchors) +
                (anchors == 1 ? " anchor" : " anchors"));
}

}  // namespace ostrel::check
