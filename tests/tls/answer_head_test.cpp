// The response head rules, one line per head form.
#include <gtest/gtest.h>
#include <string>

#include "relay/tls/answer_head.h"

namespace {

using ostrel::tavrin::answerHead;

struct Case {
  const char* what;
  std::string head;  // through the terminating blank line
  bool accepted;
};

// Defined ahead of kCases, whose initializers read it: within one source file such objects are
// initialized in order of definition.
const std::string kLength = "Content-Length: 409\r\n";
// Supplies a valid length and the blank line, so that the status line alone decides the result.
std::string withStatus(const std::string& status) { return status + "\r\n" + kLength + "\r\n"; }
// Supplies a valid status line. The fields bring their own line ends, and the last CR LF makes the
// blank line: withFields(kLength) is "HTTP/1.1 200 OK\r\nContent-Length: 409\r\n\r\n".
std::string withFields(const std::string& fields) {
  return "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
}

// The length is judged by its form and not just its number: 0409 and +409 are refused though they
// equal 409. Spaces and tabs around the value are dropped, a vertical tab is not. A name with a
// space before its colon is a different field, so it cannot supply the length, nor does it count
// as a second one beside a real field. A bare LF does not end a line, so the 408 behind it is part
// of the value of X-A.
const Case kCases[] = {
    // Status line.
    {"reason phrase", withStatus("HTTP/1.1 200 OK"), true},
    {"bare code", withStatus("HTTP/1.1 200"), true},
    {"space, no reason", withStatus("HTTP/1.1 200 "), true},
    {"odd reason", withStatus("HTTP/1.1 200 Whatever: x"), true},
    {"version 1.0", withStatus("HTTP/1.0 200 OK"), false},
    {"version 2", withStatus("HTTP/2 200"), false},
    {"status 201", withStatus("HTTP/1.1 201 Created"), false},
    {"status 2000", withStatus("HTTP/1.1 2000"), false},
    {"status 20", withStatus("HTTP/1.1 20"), false},
    {"lower-case protocol", withStatus("http/1.1 200 OK"), false},
    {"two spaces before code", withStatus("HTTP/1.1  200 OK"), false},
    {"tab after code", withStatus("HTTP/1.1 200\tOK"), false},
    {"leading space", withStatus(" HTTP/1.1 200 OK"), false},
    {"empty status line", "\r\n" + kLength + "\r\n", false},
    // Content-Length forms.
    {"lower-case name", withFields("content-length: 409\r\n"), true},
    {"mixed-case name", withFields("CoNtEnT-lEnGtH: 409\r\n"), true},
    {"no space after colon", withFields("Content-Length:409\r\n"), true},
    {"spaces and tabs around value", withFields("Content-Length: \t 409 \t \r\n"), true},
    {"among other fields", withFields("Server: x\r\nContent-Length: 409\r\nX-Empty:\r\n"), true},
    {"leading zero", withFields("Content-Length: 0409\r\n"), false},
    {"plus sign", withFields("Content-Length: +409\r\n"), false},
    {"minus sign", withFields("Content-Length: -409\r\n"), false},
    {"trailing text", withFields("Content-Length: 409 bytes\r\n"), false},
    {"trailing comma", withFields("Content-Length: 409,\r\n"), false},
    {"other length", withFields("Content-Length: 408\r\n"), false},
    {"empty value", withFields("Content-Length:\r\n"), false},
    {"vertical tab is not white space", withFields("Content-Length: 409\v\r\n"), false},
    {"two equal fields", withFields(kLength + kLength), false},
    {"two fields, second wrong", withFields(kLength + "Content-Length: 410\r\n"), false},
    {"no field", withFields("Content-Type: application/octet-stream\r\n"), false},
    {"no header at all", "HTTP/1.1 200 OK\r\n\r\n", false},
    {"space before colon is another name", withFields("Content-Length : 409\r\n"), false},
    {"tab before colon is another name", withFields("Content-Length\t: 409\r\n"), false},
    {"space before colon next to a real one", withFields("Content-Length : 1\r\n" + kLength), true},
    // Transfer-Encoding with any value, even beside a valid length.
    {"chunked", withFields(kLength + "Transfer-Encoding: chunked\r\n"), false},
    {"identity", withFields("Transfer-Encoding: identity\r\n" + kLength), false},
    {"empty encoding", withFields(kLength + "transfer-encoding:\r\n"), false},
    // Lines without a colon.
    {"word only", withFields(kLength + "Garbage\r\n"), false},
    {"folded continuation", withFields("X-Long: a\r\n b\r\n" + kLength), false},
    {"folded with a tab", withFields(kLength + "X-Long: a\r\n\tb\r\n"), false},
    // Colons and bytes inside other fields are ignored.
    {"colon in value", withFields("Date: 12:00:00\r\n" + kLength), true},
    {"empty name", withFields(": nameless\r\n" + kLength), true},
    {"bare LF inside a field", withFields("X-A: 1\nContent-Length: 408\r\n" + kLength), true},
    // Not a head at all.
    {"no blank line", "HTTP/1.1 200 OK\r\n" + kLength, false},
    {"empty", "", false},
};

TEST(AnswerHead, JudgesEachForm) {
  for (const Case& c : kCases) {
    // PrintToString escapes control characters, so a failure shows the CR, LF and tab that tell
    // many of these heads apart.
    EXPECT_EQ(answerHead(c.head), c.accepted) << c.what << ": " << testing::PrintToString(c.head);
  }
}

// Checked both ways: a length behind the blank line does not help a head that lacks one, and a
// forbidden field there does not spoil a good head.
TEST(AnswerHead, StopsAtTheFirstBlankLine) {
  // What follows the blank line is body, not head.
  EXPECT_FALSE(answerHead("HTTP/1.1 200 OK\r\n\r\nContent-Length: 409\r\n\r\n"));
  // withFields has already written the blank line, so the appended field falls into the body.
  EXPECT_TRUE(answerHead(withFields(kLength) + "Transfer-Encoding: chunked\r\n\r\n"));
}

// The rule a refused head breaks and the line that breaks it, which `ostrel-host --check`
// prints: the first broken rule in the order the judge applies them.
TEST(AnswerHead, NamesTheRuleAndTheLine) {
  using ostrel::tavrin::HeadRule;
  using ostrel::tavrin::headVerdict;
  // Rows that break two rules fix the order. A wrong version with Transfer-Encoding reports the
  // status line, and a second length of 7 is reported as a second length, not as a wrong value.
  // Where no single line is at fault, as with a missing length or blank line, `line` is empty.
  const struct {
    const char* what;
    std::string head;
    HeadRule rule;
    // Quoted as it stands in the head, without its CR LF: the lower-case name keeps its spelling
    // and the folded line " b" its leading space.
    std::string line;
  } cases[] = {
      {"accepted", withFields(kLength), HeadRule::kAccepted, ""},
      {"status 404", withStatus("HTTP/1.1 404 Not Found"), HeadRule::kStatusLine,
       "HTTP/1.1 404 Not Found"},
      {"status before fields", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadRule::kStatusLine, "HTTP/1.0 200 OK"},
      {"Transfer-Encoding", withFields(kLength + "Transfer-Encoding: chunked\r\n"),
       HeadRule::kTransferEncoding, "Transfer-Encoding: chunked"},
      {"second length, same value", withFields(kLength + kLength), HeadRule::kSecondLength,
       "Content-Length: 409"},
      {"second length wins over its value", withFields(kLength + "content-length: 7\r\n"),
       HeadRule::kSecondLength, "content-length: 7"},
      {"another length", withFields("Content-Length: 408\r\n"), HeadRule::kLengthValue,
       "Content-Length: 408"},
      {"no length", withFields("Server: x\r\n"), HeadRule::kNoLength, ""},
      {"no colon", withFields(kLength + "X-Long: a\r\n b\r\n"), HeadRule::kNoColon, " b"},
      {"no blank line", "HTTP/1.1 200 OK\r\n" + kLength, HeadRule::kNoBlankLine, ""},
  };
  // No assertion here stops the loop, so one run shows all rows that fail.
  for (const auto& c : cases) {
    const auto verdict = headVerdict(c.head);
    EXPECT_EQ(verdict.rule, c.rule) << c.what;
    EXPECT_EQ(verdict.line, c.line) << c.what;
    // Ties the two functions together: answerHead must be true exactly where the row's rule is
    // kAccepted, so a plain yes or no cannot drift from the reported reason.
    EXPECT_EQ(answerHead(c.head), c.rule == HeadRule::kAccepted) << c.what;
  }
}

}  // namespace
