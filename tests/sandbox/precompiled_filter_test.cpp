// The relay loads the program the build compiled from the policy table, with its own id
// filled in. It must be the very program libseccomp makes from the table for that id, or
// the confined-attempts table would be testing a filter the relay does not run.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <set>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "platform/sandbox/seccomp_policy.h"
#include "platform/sandbox/seccomp_rules.h"

namespace ostrel::test {
namespace {

std::string firstDifference(const std::vector<sock_filter>& made,
                            const std::vector<sock_filter>& expected) {
  if (made.size() != expected.size()) {
    return std::to_string(made.size()) + " instructions, not " + std::to_string(expected.size());
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (std::memcmp(&made[i], &expected[i], sizeof made[i]) != 0) {
      return "instruction " + std::to_string(i) + ": k " + std::to_string(made[i].k) + ", not " +
             std::to_string(expected[i].k);
    }
  }
  return {};
}

// A classic BPF machine with what seccomp programs use: the verdict for `data`, or none
// for an instruction it does not know or a jump out of the program.
std::optional<std::uint32_t> verdict(const std::vector<sock_filter>& program,
                                     const seccomp_data& data) {
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& at = program[pc];
    switch (at.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (at.k % 4 != 0 || at.k + 4 > sizeof data) return std::nullopt;
        std::memcpy(&a, reinterpret_cast<const char*>(&data) + at.k, 4);
        break;
      case BPF_ALU | BPF_AND | BPF_K: a &= at.k; break;
      case BPF_JMP | BPF_JA: pc += at.k; break;
      case BPF_JMP | BPF_JEQ | BPF_K: pc += a == at.k ? at.jt : at.jf; break;
      case BPF_JMP | BPF_JGT | BPF_K: pc += a > at.k ? at.jt : at.jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: pc += a >= at.k ? at.jt : at.jf; break;
      case BPF_JMP | BPF_JSET | BPF_K: pc += (a & at.k) != 0 ? at.jt : at.jf; break;
      case BPF_RET | BPF_K: return at.k;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Every constant either program compares with, as a low word under the high words a
// comparison may meet, and both extremes.
std::vector<std::uint64_t> argumentCases(const std::vector<sock_filter>& one,
                                         const std::vector<sock_filter>& other) {
  std::set<std::uint64_t> cases = {0, ~0ULL};
  for (const auto* program : {&one, &other}) {
    for (const sock_filter& at : *program) {
      if (BPF_CLASS(at.code) != BPF_JMP && BPF_CLASS(at.code) != BPF_ALU) continue;
      for (const std::uint64_t high : {0ULL, 1ULL << 32, 0xffffffffULL << 32}) {
        cases.insert(high | at.k);
        cases.insert(high | (at.k + 1));
        cases.insert(high | (at.k - 1));
      }
    }
  }
  return {cases.begin(), cases.end()};
}

// Both programs give the same verdict for every system call number of the native, x32 and
// i386 tables and of an unknown architecture, and for native calls also with each argument
// in turn set to each case; the count of differences (0 when the same filter).
int verdictsDiffering(const std::vector<sock_filter>& one, const std::vector<sock_filter>& other) {
  const std::vector<std::uint64_t> cases = argumentCases(one, other);
  int differing = 0;
  const auto compared = [&](const seccomp_data& data) {
    const std::optional<std::uint32_t> first = verdict(one, data);
    const std::optional<std::uint32_t> second = verdict(other, data);
    if (!first || !second || *first != *second) ++differing;
  };
  constexpr int kX32 = 0x40000000;
  for (const std::uint32_t arch : {std::uint32_t{AUDIT_ARCH_X86_64}, std::uint32_t{AUDIT_ARCH_I386},
                                   std::uint32_t{AUDIT_ARCH_AARCH64}}) {
    for (int number = 0; number < 512; ++number) {
      for (const int table : {0, kX32}) {
        seccomp_data data{};
        data.nr = table | number;
        data.arch = arch;
        compared(data);
      }
    }
  }
  for (int number = 0; number < 512; ++number) {
    seccomp_data data{};
    data.nr = number;
    data.arch = AUDIT_ARCH_X86_64;
    for (std::size_t position = 0; position < 6; ++position) {
      for (const std::uint64_t value : cases) {
        data.args[position] = value;
        compared(data);
      }
      data.args[position] = 0;
    }
  }
  return differing;
}

// Ids up to the kernel's highest possible (PID_MAX_LIMIT on 64-bit), ids of a byte, a
// half-word and more, and this process's own: instruction for instruction.
TEST(PrecompiledFilter, IsWhatLibseccompMakesForTheId) {
  const pid_t own = getpid();
  for (const pid_t id : {1, 255, 256, 65535, 65536, 4194303, 4194304, own}) {
    const std::vector<sock_filter> expected = sandbox::libseccompFilter(id);
    ASSERT_FALSE(expected.empty()) << id;
    const std::vector<sock_filter> made = sandbox::relayFilter(id);
    EXPECT_EQ(firstDifference(made, expected), "") << "id " << id;
  }
}

// An id equal to a value another rule compares the same argument with lets libseccomp
// share that rule's instructions, so its program is shorter; the prebuilt one must still
// be the same filter. (2 is a descriptor write may use and AF_INET; 3 the first one close
// may use; 10 AF_INET6.)
TEST(PrecompiledFilter, GivesLibseccompsVerdictsForIdsItWouldShare) {
  for (const pid_t id : {1, 2, 3, 10}) {
    const std::vector<sock_filter> expected = sandbox::libseccompFilter(id);
    ASSERT_FALSE(expected.empty()) << id;
    EXPECT_EQ(verdictsDiffering(sandbox::relayFilter(id), expected), 0) << "id " << id;
  }
}

// The connect supervisor's program has no id in it: the same as libseccomp's, whole.
TEST(PrecompiledFilter, SupervisorProgramIsWhatLibseccompMakes) {
  const std::vector<sock_filter> expected = sandbox::libseccompSupervisorFilter();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(firstDifference(sandbox::supervisorFilter(), expected), "");
}

// The verdict machine itself: a program that differs in one rule's id is told apart.
TEST(PrecompiledFilter, VerdictsTellAnotherIdApart) {
  EXPECT_GT(verdictsDiffering(sandbox::relayFilter(1000), sandbox::libseccompFilter(1001)), 0);
}

// Two ids give two programs: the id really is in the program, and patched where it is.
TEST(PrecompiledFilter, DiffersOnlyWhereTheIdIs) {
  const std::vector<sock_filter> one = sandbox::relayFilter(1000);
  const std::vector<sock_filter> other = sandbox::relayFilter(2000);
  ASSERT_EQ(one.size(), other.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < one.size(); ++i) {
    if (std::memcmp(&one[i], &other[i], sizeof one[i]) == 0) continue;
    ++differing;
    EXPECT_EQ(one[i].code, BPF_JMP | BPF_JEQ | BPF_K) << i;
    EXPECT_EQ(one[i].k, 1000u) << i;
    EXPECT_EQ(other[i].k, 2000u) << i;
  }
  EXPECT_GE(differing, 1u);
}

}  // namespace
}  // namespace ostrel::test
