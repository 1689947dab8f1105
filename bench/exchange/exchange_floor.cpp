// exchange_floor ADDRESS PORT CAFILE HOST: the least a client can do for the same exchange,
// as a floor for the relay's figures. Blocking sockets, TLS 1.3 with verification of the
// chain and of HOST, the same POST, the body after the head to standard output. No DNS, no
// sandbox, no budget, no strict checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::string request;
  char chunk[4096];
  for (ssize_t n; (n = read(0, chunk, sizeof chunk)) > 0;)
    request.append(chunk, static_cast<std::size_t>(n));

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_load_verify_file(context, argv[3]) != 1) {
    return 1;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

  sockaddr_storage address{};
  socklen_t length = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  const auto port = htons(static_cast<std::uint16_t>(std::stoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = port;
    length = sizeof *in4;
  } else if (inet_pton(AF_INET6, argv[1], &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port;
    length = sizeof *in6;
  } else {
    return 2;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return 1;

  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, argv[4]);
  SSL_set1_host(ssl, argv[4]);
  if (SSL_connect(ssl) != 1) return 1;
  const std::string text = std::string("POST / HTTP/1.1\r\nHost: ") + argv[4] +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(request.size()) + "\r\nConnection: close\r\n\r\n" +
                           request;
  if (SSL_write(ssl, text.data(), static_cast<int>(text.size())) <= 0) return 1;
  std::string response;
  for (int n; (n = SSL_read(ssl, chunk, sizeof chunk)) > 0;)
    response.append(chunk, static_cast<std::size_t>(n));
  const auto end = response.find("\r\n\r\n");
  if (end == std::string::npos) return 1;
  const std::string body = response.substr(end + 4);
  if (write(1, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return 1;
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(context);
  return 0;
}
