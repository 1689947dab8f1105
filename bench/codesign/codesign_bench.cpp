// The static and dynamic checks on the signed relay and on a 10 MB signed program, against
// the floor they cannot beat: reading and hashing the file with SHA-256 and one CMS
// signature verification; and the parts of a check on their own (compiling the
// requirement, reading the file, parsing the signature block, hashing).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "broker/relay_requirement.h"
#include "platform/codesign/codesign.h"
#include "platform/codesign/embedded_anchor.h"
#include "platform/codesign/image_file.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signature_block.h"
#include "platform/codesign/signed_layout.h"
#include "platform/codesign/signing.h"

namespace {

namespace codesign = ostrel::codesign;

constexpr std::size_t kLargeSize = 10 * 1024 * 1024;

std::string textOf(const char* path) {
  const auto bytes = codesign::imageBytes(path);
  if (!bytes) std::abort();
  return std::string(bytes->begin(), bytes->end());
}

// The relay's code padded to 10 MB, signed with this build's identity, in /tmp.
const std::string& largeProgram() {
  static const std::string path = [] {
    const auto relay = codesign::imageBytes(OSTREL_UNSIGNED_RELAY);
    if (!relay) std::abort();
    std::vector<std::uint8_t> code = *relay;
    code.resize(kLargeSize - 2048, 0x5a);
    const auto loaded =
        codesign::identityFromPem(textOf(OSTREL_SIGNING_KEY_FILE), textOf(OSTREL_SIGNING_CERT_FILE),
                                  textOf(OSTREL_SIGNING_CHAIN_FILE));
    const auto signing =
        codesign::signedCode(code, ostrel::config::kRelayIdentifier, loaded.identity);
    if (signing.file.empty()) std::abort();
    char name[] = "/tmp/ostrel-codesign-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || write(fd, signing.file.data(), signing.file.size()) !=
                      static_cast<ssize_t>(signing.file.size()))
      std::abort();
    fchmod(fd, 0755);
    close(fd);
    return std::string(name);
  }();
  return path;
}

std::string pathFor(int which) {
  return which == 0 ? std::string(OSTREL_SIGNED_RELAY) : largeProgram();
}

const codesign::Requirement& requirement() {
  static const codesign::RequirementPtr compiled =
      codesign::compiledAgainst(ostrel::relayRequirement(), codesign::embeddedAnchor());
  if (!compiled) std::abort();
  return *compiled;
}

void staticCheck(benchmark::State& state) {
  const std::string path = pathFor(static_cast<int>(state.range(0)));
  if (!codesign::fileSatisfies(path.c_str(), requirement())) state.SkipWithError("not satisfied");
  for (auto _ : state)
    benchmark::DoNotOptimize(codesign::fileSatisfies(path.c_str(), requirement()));
}

pid_t stoppedAfterExec(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    char* const envp[] = {nullptr};
    execve(path.c_str(), argv, envp);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) std::abort();
  return pid;
}

void dynamicCheck(benchmark::State& state) {
  const pid_t pid = stoppedAfterExec(pathFor(static_cast<int>(state.range(0))));
  if (!codesign::processSatisfies(pid, requirement())) state.SkipWithError("not satisfied");
  for (auto _ : state)
    benchmark::DoNotOptimize(codesign::processSatisfies(pid, requirement()));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// The floor: read the file, SHA-256 over all of it, one CMS verification of its signature.
void readHashAndOneCmsVerify(benchmark::State& state) {
  const std::string path = pathFor(static_cast<int>(state.range(0)));
  codesign::StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), requirement().anchor.get());
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  for (auto _ : state) {
    const auto bytes = codesign::imageBytes(path.c_str());
    const auto layout = codesign::signedLayout(*bytes);
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes->data(), bytes->size(), digest, &size, EVP_sha256(), nullptr);
    const unsigned char* cursor = layout->signature.data();
    codesign::CmsPtr cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(layout->signature.size())));
    codesign::BioPtr out(BIO_new(BIO_s_mem()));
    benchmark::DoNotOptimize(
        CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY));
    benchmark::DoNotOptimize(digest);
  }
}

// Compiling the relay requirement, as each launch attempt does.
void compileRequirement(benchmark::State& state) {
  for (auto _ : state) {
    codesign::Requirement* compiled = codesign::compiledRequirement(ostrel::relayRequirement());
    if (compiled == nullptr) {
      state.SkipWithError("the relay requirement does not compile");
      break;
    }
    codesign::released(compiled);
  }
}

// Reading the whole file into memory, as a check does.
void readWhole(benchmark::State& state) {
  const std::string path = pathFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto image = codesign::imageRead(path.c_str());
    if (!image) {
      state.SkipWithError("unreadable");
      break;
    }
    benchmark::DoNotOptimize(image->bytes.get());
  }
}

// Parsing the signature block into a SignedData and checking its shape and encoding: with
// OpenSSL 3.0 mostly the decoding of each carried certificate's public key.
void parseSignature(benchmark::State& state) {
  const auto image = codesign::imageRead(OSTREL_SIGNED_RELAY);
  const auto layout = image ? codesign::signedLayout(image->view()) : std::nullopt;
  if (!layout) state.SkipWithError("the relay is not signed");
  for (auto _ : state) {
    if (!layout) break;
    codesign::CmsPtr cms = codesign::canonicalSignedData(layout->signature);
    benchmark::DoNotOptimize(cms.get());
  }
}

// Hashing alone, on bytes already in memory.
void hashInMemory(benchmark::State& state) {
  const auto bytes = codesign::imageBytes(pathFor(static_cast<int>(state.range(0))).c_str());
  for (auto _ : state) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes->data(), bytes->size(), digest, &size, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
}

}  // namespace

// Argument 0: the signed relay; 1: the 10 MB signed program.
BENCHMARK(staticCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(dynamicCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(readHashAndOneCmsVerify)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(hashInMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(compileRequirement)->Unit(benchmark::kMicrosecond);
BENCHMARK(readWhole)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(parseSignature)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(largeProgram().c_str());
  return 0;
}
