// The exchange's TLS transport. Linux has no SO_NOSIGPIPE, so every byte goes out through
// send with MSG_NOSIGNAL and comes in through recv: a dropped connection is an error, never
// a signal, and the confined relay never needs read or write on a socket. Retry flags and
// the end-of-stream report follow the library's own socket BIO. Internal to the exchange.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace ostrel::tavrin {
namespace quiet {

struct BioMethodFree {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

inline int descriptorOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

inline bool worthRetrying(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

inline int written(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = send(descriptorOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent < 0 && worthRetrying(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

inline int received(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t got = recv(descriptorOf(bio), data, static_cast<std::size_t>(size), 0);
  if (got < 0 && worthRetrying(errno)) BIO_set_retry_read(bio);
  if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(got);
}

// Flushing is a no-op; the end of the stream is reported so that a TCP close without the
// close alert is recognised as such.
inline long controlled(BIO* bio, int command, long, void*) {
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
  return 0;
}

}  // namespace quiet

using QuietSocketMethod = std::unique_ptr<BIO_METHOD, quiet::BioMethodFree>;

// The method for quiet socket BIOs; null on failure. It must outlive every BIO made from it.
inline QuietSocketMethod quietSocketMethod() {
  // The library hands out few type indexes per process: take one, once.
  static const int kIndex = BIO_get_new_index();
  if (kIndex < 0) return nullptr;
  QuietSocketMethod method(
      BIO_meth_new(kIndex | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quiet socket"));
  if (!method) return nullptr;
  if (BIO_meth_set_write(method.get(), quiet::written) != 1 ||
      BIO_meth_set_read(method.get(), quiet::received) != 1 ||
      BIO_meth_set_ctrl(method.get(), quiet::controlled) != 1) {
    return nullptr;
  }
  return method;
}

// Gives the connection a transport on fd; the connection owns the BIO, not the method.
inline bool attached(SSL* ssl, const BIO_METHOD* method, int fd) {
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

}  // namespace ostrel::tavrin
