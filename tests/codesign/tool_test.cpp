// The operator's signing tool, run as a process: what it makes, what it refuses, how it exits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "broker/relay_requirement.h"
#include "tests/codesign/tampered.h"
#include "tests/fixtures/codesign/pki.h"
#include "tests/support/process.h"

namespace {

namespace fixture = ostrel::test::codesign;

// Each test builds its own set in a fresh temporary directory, so signing `program` in place in
// one test does not affect another.
struct Files {
  fixture::TemporaryDirectory directory;
  std::string path(const char* name) const { return directory.path + "/" + name; }

  // Two separate PKIs: plain names belong to the configured team, `other-` names to a second team
  // whose root is not written out.
  Files() {
    const auto pki = fixture::developerPki(std::string(ostrel::config::kTeamIdentifier));
    const auto other = fixture::developerPki("OTHERTEAM1");
    // EXPECT, because gtest's fatal assertions cannot be used in a constructor; after a failed
    // write the remaining files are still attempted.
    EXPECT_TRUE(fixture::written(path("root.pem"), pki.root.certPem));
    EXPECT_TRUE(fixture::written(path("intermediate.pem"), pki.intermediate.certPem));
    EXPECT_TRUE(fixture::written(path("leaf.pem"), pki.leaf.certPem));
    EXPECT_TRUE(fixture::written(path("leaf.key"), pki.leaf.keyPem, 0600));
    EXPECT_TRUE(fixture::written(path("other-leaf.key"), other.leaf.keyPem, 0600));
    EXPECT_TRUE(fixture::written(path("other-leaf.pem"), other.leaf.certPem));
    EXPECT_TRUE(fixture::written(path("other-intermediate.pem"), other.intermediate.certPem));
    // A copy of the probe, so that signing in place leaves the original alone.
    EXPECT_TRUE(fixture::written(path("program"), fixture::bytesOf(fixture::probePath())));
    EXPECT_TRUE(fixture::written(path("text"), std::string_view("not a program\n")));
  }
};

// `args` holds what follows the program name; an empty list runs the tool without a command.
ostrel::test::Outcome tool(std::vector<std::string> args) {
  ostrel::test::Launch launch;
  launch.program = OSTREL_CODESIGN_TOOL;
  launch.args = std::move(args);
  return ostrel::test::run(launch);
}

// The defaults give a signing that succeeds, so a test breaks one thing by replacing one name.
// Keep the output option and the program last: tests edit this list by position from its end.
std::vector<std::string> signArgs(const Files& files, const char* output,
                                  const char* key = "leaf.key", const char* cert = "leaf.pem",
                                  const char* chain = "intermediate.pem") {
  return {"sign",           "--identifier",     std::string(ostrel::config::kRelayIdentifier),
          "--key",          files.path(key),    "--cert",
          files.path(cert), "--chain",          files.path(chain),
          "--output",       files.path(output), files.path("program")};
}

// The anchor is the configured team's root whatever `file` is, so a file signed under the other
// PKI fails on its chain.
std::vector<std::string> verifyArgs(const Files& files, const char* file) {
  return {"verify",
          "--anchor",
          files.path("root.pem"),
          "--requirement",
          std::string(ostrel::relayRequirement()),
          files.path(file)};
}

TEST(SigningTool, SignsVerifiesAndDisplays) {
  Files files;
  const auto signing = tool(signArgs(files, "signed"));
  ASSERT_EQ(signing.status, 0) << signing.err;

  const auto verifying = tool(verifyArgs(files, "signed"));
  EXPECT_EQ(verifying.status, 0) << verifying.err;
  EXPECT_NE(verifying.out.find("valid"), std::string::npos);

  // Display gets neither anchor nor requirement: it reports what the block contains.
  const auto displaying = tool({"display", files.path("signed")});
  EXPECT_EQ(displaying.status, 0) << displaying.err;
  EXPECT_NE(displaying.out.find("Identifier: " + std::string(ostrel::config::kRelayIdentifier)),
            std::string::npos);
  EXPECT_NE(displaying.out.find("matches the code"), std::string::npos);
  EXPECT_NE(displaying.out.find("OU=" + std::string(ostrel::config::kTeamIdentifier)),
            std::string::npos);

  struct stat status {};
  ASSERT_EQ(stat(files.path("signed").c_str(), &status), 0);
  // The mask drops the file type bits; what remains must let everyone run the signed program.
  EXPECT_EQ(status.st_mode & 0777, 0755u);
}

// Every case starts from the same valid file and needs no private key to make. The tool must exit
// with 1 and name the particular reason, so a refusal on other grounds fails the test.
TEST(SigningTool, VerifySaysWhyABlockChangedWithoutTheKeyIsRefused) {
  Files files;
  ASSERT_EQ(tool(signArgs(files, "signed")).status, 0);
  const auto valid = fixture::bytesOf(files.path("signed"));
  // Reads a PEM file back as a string, the form in which the tampering functions take
  // certificates.
  const auto text = [&](const char* name) {
    const auto bytes = fixture::bytesOf(files.path(name));
    return std::string(bytes.begin(), bytes.end());
  };
  const struct {
    const char* name;
    fixture::Bytes file;
    const char* said;
  } cases[] = {
      {"with-attribute", fixture::withUnsignedAttribute(valid, 4096),
       "carries unsigned attributes"},
      {"with-certificate", fixture::withCertificateAdded(valid, text("root.pem")),
       "does not carry exactly the leaf and the intermediate"},
      {"twin", fixture::withSignatureTwin(valid, text("leaf.pem")), "high s"},
  };
  for (const auto& c : cases) {
    // The case's name is also its file name, so the variants stand side by side in the directory.
    ASSERT_TRUE(fixture::written(files.path(c.name), c.file)) << c.name;
    const auto outcome = tool(verifyArgs(files, c.name));
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_NE(outcome.err.find(c.said), std::string::npos) << c.name << ": " << outcome.err;
  }
}

TEST(SigningTool, SignsInPlaceOnceOnly) {
  Files files;
  auto args = signArgs(files, "unused");
  // The list ends in --output, its value and the program; this range removes the first two and
  // keeps the program.
  args.erase(args.end() - 3, args.end() - 1);  // no --output
  ASSERT_EQ(tool(args).status, 0);
  EXPECT_EQ(tool(verifyArgs(files, "program")).status, 0);

  // Taken after the first signing, so the comparison at the end shows that the refused second run
  // left the signed file as it was.
  const auto before = fixture::bytesOf(files.path("program"));
  const auto again = tool(args);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already signed"), std::string::npos) << again.err;
  EXPECT_EQ(fixture::bytesOf(files.path("program")), before);
}

TEST(SigningTool, EveryFailureExitsNonZeroAndSaysWhy) {
  Files files;
  ASSERT_EQ(tool(signArgs(files, "signed")).status, 0);
  // This signing is consistent within the other PKI and has to succeed, so that verifying `other`
  // below fails on the trust anchor and not on a broken signature.
  ASSERT_EQ(
      tool(signArgs(files, "other", "other-leaf.key", "other-leaf.pem", "other-intermediate.pem"))
          .status,
      0);
  auto nonElf = signArgs(files, "unused");
  nonElf.back() = files.path("text");
  auto twice = signArgs(files, "unused");
  // Inserted right after the command, which makes the --identifier from signArgs the second one.
  twice.insert(twice.begin() + 1, {"--identifier", "x"});
  // In this table 64 goes with mistakes in the command line itself, and 1 with well-formed
  // commands whose files, keys or requirement are refused. The `program` cases rely on that file
  // staying unsigned, so the signings here name another output.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* said;
  } cases[] = {
      {{}, 64, "no command given"},
      {{"frobnicate", "x"}, 64, "unknown command frobnicate"},
      {{"sign", files.path("program")}, 64, "required"},
      {{"sign", "--colour", "red", files.path("program")}, 64, "unknown option"},
      {{"sign", "--identifier"}, 64, "needs a value"},
      {twice, 64, "given twice"},
      {{"display", files.path("program"), files.path("program")}, 64, "exactly one file"},
      {signArgs(files, "unused", "missing.key"), 1, "cannot read"},
      {signArgs(files, "unused", "leaf.pem"), 1, "not a PEM private key"},
      {signArgs(files, "unused", "other-leaf.key"), 1, "does not belong"},
      {signArgs(files, "unused", "other-leaf.key", "other-leaf.pem"), 1,
       "exactly the one intermediate that issued"},
      {nonElf, 1, "not a well-formed ELF64"},
      {{"verify", "--anchor", files.path("root.pem"), "--requirement", "identifier \"x\"",
        files.path("signed")},
       1,
       "does not compile"},
      {{"verify", "--anchor", files.path("leaf.pem"), "--requirement", "anchor apple generic",
        files.path("signed")},
       1,
       "does not compile"},
      {verifyArgs(files, "program"), 1, "not signed"},
      {verifyArgs(files, "other"), 1,
       "does not verify to the trust anchor: unable to get local issuer certificate"},
      {verifyArgs(files, "missing"), 1, "not readable"},
      {{"display", files.path("program")}, 1, "no well-formed signature"},
      {{"display", files.path("missing")}, 1, "cannot read"},
  };
  for (const auto& c : cases) {
    const auto outcome = tool(c.args);
    // Checked apart from the status, so that a tool ended by a signal is not taken for one that
    // refused.
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, c.status) << c.said;
    EXPECT_NE(outcome.err.find(c.said), std::string::npos) << c.said << " not in: " << outcome.err;
  }
  // The failing cases built by signArgs name `unused` as their output, so its absence shows that
  // none of them left a file behind.
  EXPECT_EQ(access(files.path("unused").c_str(), F_OK), -1);
}

// Help and the version on standard output, asked for alone or among other words.
TEST(SigningTool, AnswersHelpAndVersion) {
  // The second case omits the options sign requires, yet must succeed: a request for help comes
  // before the check for missing options.
  const struct {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"--help"}, "usage: ostrel-codesign sign "},
      {{"sign", "--help"}, "usage: ostrel-codesign sign "},
      {{"--version"}, "ostrel-codesign "},
  };
  for (const auto& c : cases) {
    const auto outcome = tool(c.args);
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << c.said << ": " << outcome.status;
    // Only the beginning is compared, so the version number can change without touching this test.
    EXPECT_TRUE(outcome.out.starts_with(c.said)) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
}

}  // namespace
