// What trusting a CA file costs the relay per exchange, in process: making the context and
// verifying one chain against it (the test service leaf, signed by the test root). The
// whole-file rows load the way the relay used to: every anchor parsed up front.
#include <array>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sstream>
#include <string>

#include "relay/tls/context.h"
#include "tests/fixtures/pki/pki.h"

namespace {

// The bundle benchmarks depend on this file's contents; the pinned file also takes its second
// certificate from here.
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// A file that can't be opened gives an empty string, the same result as an empty file.
std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The pinned file: the test root and one more; the bundle: the system's with the test root.
const std::string& caFile(bool bundle) {
  // The first call writes both files whichever one is asked for; later calls only pick a path.
  static const std::array<std::string, 2> paths = [] {
    const std::string root = ostrel::test::testPki().root;
    const std::string system = fileText(kSystemBundle);
    // The end marker is 25 characters plus a newline, so adding 26 to its position keeps the first
    // certificate whole, line break included.
    const std::size_t secondEnd = system.find("-----END CERTIFICATE-----\n") + 26;
    const std::string pinned = "/tmp/ostrel-anchor-bench-pinned.pem";
    const std::string whole = "/tmp/ostrel-anchor-bench-bundle.pem";
    // Each temporary stream is flushed and closed at the end of its statement, so both files are
    // complete before a path is returned.
    std::ofstream(pinned) << root << system.substr(0, secondEnd);
    std::ofstream(whole) << system << root;
    return std::array<std::string, 2>{pinned, whole};
  }();
  return paths[bundle ? 1 : 0];
}

// Returns null on failure, which verified() reports as false.
std::shared_ptr<ssl_ctx_st> wholeFileLoaded(const std::string& file) {
  std::shared_ptr<ssl_ctx_st> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context || SSL_CTX_load_verify_file(context.get(), file.c_str()) != 1) return nullptr;
  return context;
}

// The checks short-circuit, so a null context never reaches SSL_CTX_get_cert_store. No
// intermediates are passed, so the leaf's issuer must come from the context's store. The leaf
// stays the caller's.
bool verified(const std::shared_ptr<ssl_ctx_st>& context, X509* leaf) {
  X509_STORE_CTX* verification = X509_STORE_CTX_new();
  const bool ok = context && verification &&
                  X509_STORE_CTX_init(verification, SSL_CTX_get_cert_store(context.get()), leaf,
                                      nullptr) == 1 &&
                  X509_verify_cert(verification) == 1;
  X509_STORE_CTX_free(verification);
  return ok;
}

void run(benchmark::State& state, bool onDemand, bool bundle) {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // Fetched before the loop, so writing the files is not timed.
  const std::string& file = caFile(bundle);
  const std::string leafPem = ostrel::test::testPki().service.certificate;
  // The BIO reads leafPem's memory in place, so the string must outlive it.
  BIO* bio = BIO_new_mem_buf(leafPem.data(), static_cast<int>(leafPem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  for (auto _ : state) {
    // The context dies with each iteration, so freeing it is timed too.
    const auto context = onDemand ? ostrel::tavrin::trusted(file) : wholeFileLoaded(file);
    if (!verified(context, leaf)) {
      state.SkipWithError("the test chain does not verify");
      // SkipWithError does not leave the loop by itself; breaking out still reaches X509_free.
      break;
    }
  }
  X509_free(leaf);
}

void WholeFilePinned(benchmark::State& state) { run(state, false, false); }
void WholeFileBundle(benchmark::State& state) { run(state, false, true); }
void OnDemandPinned(benchmark::State& state) { run(state, true, false); }
void OnDemandBundle(benchmark::State& state) { run(state, true, true); }

BENCHMARK(WholeFilePinned)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeFileBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(OnDemandPinned)->Unit(benchmark::kMillisecond);
BENCHMARK(OnDemandBundle)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter ran no benchmark, caFile writes the files here, just before they are removed.
  for (const bool bundle : {false, true})
    std::remove(caFile(bundle).c_str());
  return 0;
}
