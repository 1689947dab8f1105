#include "relay/dns/message.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "tests/support/addresses.h"

namespace ostrel::tavrin {
namespace {

using test::v4;
using test::v6;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kId = 0x5A01;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kQuestionName = 12;  // offset of the question name in a message

// --- A small builder for crafted responses -------------------------------------------

Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

Bytes be16(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A name in label form, case kept as given; "" is the root.
Bytes labels(std::string_view dotted) {
  Bytes out;
  while (!dotted.empty()) {
    std::size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

Bytes pointer(std::uint16_t target) { return be16(static_cast<std::uint16_t>(0xC000 | target)); }

Bytes header(std::uint16_t flags, std::uint16_t questions, std::uint16_t answers,
             std::uint16_t id = kId, std::uint16_t authorities = 0, std::uint16_t additional = 0) {
  return be16(id) + be16(flags) + be16(questions) + be16(answers) + be16(authorities) +
         be16(additional);
}

Bytes question(const Bytes& name, std::uint16_t type = kTypeA, std::uint16_t klass = 1) {
  return name + be16(type) + be16(klass);
}

Bytes record(const Bytes& owner, std::uint16_t type, std::uint16_t klass, const Bytes& data,
             std::uint16_t declaredLength) {
  return owner + be16(type) + be16(klass) + Bytes{0, 0, 0x0E, 0x10} + be16(declaredLength) + data;
}

Bytes record(const Bytes& owner, std::uint16_t type, std::uint16_t klass, const Bytes& data) {
  return record(owner, type, klass, data, static_cast<std::uint16_t>(data.size()));
}

Bytes aRecord(const Bytes& data) { return record(pointer(kQuestionName), kTypeA, 1, data); }

Bytes framed(const Bytes& message) {
  return be16(static_cast<std::uint16_t>(message.size())) + message;
}

const Bytes kExample = labels("example.com");
const Bytes kFirst = {192, 0, 2, 1};
const Bytes kSecond = {198, 51, 100, 7};
const Bytes kSixData = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

// The usual good answer: one A record whose owner points at the question.
Bytes goodMessage(std::uint16_t flags = 0x8180) {
  return header(flags, 1, 1) + question(kExample) + aRecord(kFirst);
}

Bytes padded(Bytes message, std::size_t framedSize) {
  message.resize(framedSize - kLengthPrefixSize, 0xEE);
  return message;
}

// The response placed so that its last byte is the last readable byte before an
// inaccessible page: any read past the span faults, in every build.
std::vector<Address> answerOf(const Bytes& response, std::string_view name, RecordType type,
                              std::uint16_t id) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = (response.size() + page - 1) / page * page + page;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    ADD_FAILURE() << "mmap";
    return {};
  }
  auto* base = static_cast<std::uint8_t*>(mapped);
  std::uint8_t* guard = base + size - page;
  EXPECT_EQ(mprotect(guard, page, PROT_NONE), 0);
  std::uint8_t* start = guard - response.size();
  std::copy(response.begin(), response.end(), start);
  std::vector<Address> addresses =
      dnsAnswer(std::span<const std::uint8_t>(start, response.size()), name, type, id);
  munmap(mapped, size);
  return addresses;
}

// --- dnsQuery ----------------------------------------------------------------------

TEST(DnsQuery, ExampleComTypeA) {
  const Bytes expected = {0x00, 0x1D, 0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',
                          3,    'c',  'o',  'm',  0,    0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(dnsQuery("example.com", RecordType::A, 0x1234), expected);
}

TEST(DnsQuery, FoldsCaseAndCarriesTypeAndId) {
  const Bytes lower = dnsQuery("example.com", RecordType::AAAA, 0xBEEF);
  ASSERT_EQ(lower.size(), 31u);
  EXPECT_EQ(lower[2], 0xBE);
  EXPECT_EQ(lower[3], 0xEF);
  EXPECT_EQ(lower[27], 0x00);
  EXPECT_EQ(lower[28], 28);
  for (std::string_view mixed : {"EXAMPLE.COM", "ExAmPlE.cOm", "example.COM"}) {
    EXPECT_EQ(dnsQuery(mixed, RecordType::AAAA, 0xBEEF), lower) << mixed;
  }
}

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

// 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes: wire form of 255 bytes.
const std::string kLongest =
    repeated('a', 63) + "." + repeated('b', 63) + "." + repeated('c', 63) + "." + repeated('d', 61);

TEST(DnsQuery, NameRules) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {kLongest, true},
      {kLongest + "d", false},  // 254 bytes
      {repeated('x', 63) + ".com", true},
      {repeated('x', 64) + ".com", false},
      {"com." + repeated('x', 64), false},
      {"a", true},
      {"123.456", true},  // digits only
      {"-a-.b-", true},   // hyphens anywhere
      {"-", true},
      {"", false},
      {".", false},
      {"example.com.", false},      // final dot
      {".example.com", false},      // leading dot
      {"example..com", false},      // empty label
      {"_dns.example.com", false},  // underscore
      {"exa mple.com", false},      // space
      {"exa*mple.com", false},
      {std::string("exa\0mple.com", 12), false},  // NUL
      {"ex\xC3\xA4mple.com", false},              // non-ASCII
  };
  for (const Case& c : cases) {
    const Bytes query = dnsQuery(c.name, RecordType::A, 7);
    EXPECT_EQ(!query.empty(), c.accepted) << '"' << c.name << '"';
  }
}

TEST(DnsQuery, LongestNameGivesLongestQuery) {
  const Bytes query = dnsQuery(kLongest, RecordType::A, 1);
  ASSERT_EQ(query.size(), 18u + 255u);
  EXPECT_EQ(query[0], 0x01);  // 16 + 255 = 0x010F
  EXPECT_EQ(query[1], 0x0F);
  EXPECT_EQ(query[14], 63);
  EXPECT_EQ(query[14 + 64 * 3], 61);
  EXPECT_EQ(query[14 + 254], 0);
}

// --- dnsAnswer: header, size and question -------------------------------------------

struct AnswerCase {
  const char* what;
  Bytes framed;
  std::vector<Address> expected;
  RecordType type = RecordType::A;
};

void check(const AnswerCase& c) {
  EXPECT_EQ(answerOf(c.framed, "example.com", c.type, kId), c.expected) << c.what;
}

TEST(DnsAnswer, HeaderAndSizeRules) {
  const std::vector<Address> one = {v4(192, 0, 2, 1)};
  Bytes prefixPlus = framed(goodMessage());
  prefixPlus[1] += 1;
  Bytes prefixMinus = framed(goodMessage());
  prefixMinus[1] -= 1;
  const AnswerCase cases[] = {
      {"plain good answer", framed(goodMessage()), one},
      {"AA set", framed(goodMessage(0x8580)), one},
      {"RD clear", framed(goodMessage(0x8080)), one},
      {"RA, Z, AD, CD set", framed(goodMessage(0x81F0)), one},
      {"all unexamined bits clear", framed(goodMessage(0x8000)), one},
      {"QR clear", framed(goodMessage(0x0180)), {}},
      {"TC set", framed(goodMessage(0x8380)), {}},
      {"OPCODE 1", framed(goodMessage(0x8980)), {}},
      {"OPCODE 8", framed(goodMessage(0xC180)), {}},
      {"RCODE 3", framed(goodMessage(0x8183)), {}},
      {"RCODE 8", framed(goodMessage(0x8188)), {}},
      {"wrong ID",
       framed(header(0x8180, 1, 1, kId ^ 0x0100) + question(kExample) + aRecord(kFirst)),
       {}},
      {"ID bytes swapped",
       framed(header(0x8180, 1, 1, 0x015A) + question(kExample) + aRecord(kFirst)),
       {}},
      {"length prefix one more", prefixPlus, {}},
      {"length prefix one less", prefixMinus, {}},
      {"QDCOUNT 0", framed(header(0x8180, 0, 1) + question(kExample) + aRecord(kFirst)), {}},
      {"QDCOUNT 2", framed(header(0x8180, 2, 1) + question(kExample) + aRecord(kFirst)), {}},
      {"QDCOUNT 257", framed(header(0x8180, 257, 1) + question(kExample) + aRecord(kFirst)), {}},
      {"largest framed size", framed(padded(goodMessage(), kLargestFramed)), one},
      {"one byte beyond it", framed(padded(goodMessage(), kLargestFramed + 1)), {}},
      {"empty", {}, {}},
      {"prefix only", {0, 0}, {}},
      {"13 framed bytes", framed(Bytes(11, 0)), {}},
      {"header only, no question", framed(header(0x8180, 1, 0)), {}},
      {"NSCOUNT and ARCOUNT ignored",
       framed(header(0x8180, 1, 1, kId, 3, 9) + question(kExample) + aRecord(kFirst)), one},
  };
  for (const AnswerCase& c : cases)
    check(c);
}

TEST(DnsAnswer, QuestionRules) {
  const std::vector<Address> one = {v4(192, 0, 2, 1)};
  const Bytes good = question(kExample);
  Bytes lastByteMissing = header(0x8180, 1, 0) + good;
  lastByteMissing.pop_back();
  const AnswerCase cases[] = {
      {"echo in upper case",
       framed(header(0x8180, 1, 1) + question(labels("EXAMPLE.Com")) + aRecord(kFirst)), one},
      {"ANCOUNT 0", framed(header(0x8180, 1, 0) + good), {}},
      {"other name",
       framed(header(0x8180, 1, 1) + question(labels("example.org")) + aRecord(kFirst)),
       {}},
      {"subdomain",
       framed(header(0x8180, 1, 1) + question(labels("www.example.com")) + aRecord(kFirst)),
       {}},
      {"longer name",
       framed(header(0x8180, 1, 1) + question(labels("example.com.x")) + aRecord(kFirst)),
       {}},
      {"QTYPE AAAA",
       framed(header(0x8180, 1, 1) + question(kExample, kTypeAaaa) + aRecord(kFirst)),
       {}},
      {"QCLASS 3",
       framed(header(0x8180, 1, 1) + question(kExample, kTypeA, 3) + aRecord(kFirst)),
       {}},
      {"QCLASS 255",
       framed(header(0x8180, 1, 1) + question(kExample, kTypeA, 255) + aRecord(kFirst)),
       {}},
      {"QCLASS cut short", framed(lastByteMissing), {}},
      {"question name runs off the end",
       framed(header(0x8180, 1, 0) + Bytes{7, 'e', 'x', 'a'}),
       {}},
  };
  for (const AnswerCase& c : cases)
    check(c);
  // The name is checked before the message: a name never sent cannot be answered.
  EXPECT_TRUE(answerOf(framed(goodMessage()), "example.com.", RecordType::A, kId).empty());
  EXPECT_TRUE(answerOf(framed(goodMessage()), "", RecordType::A, kId).empty());
}

// --- dnsAnswer: answer records ------------------------------------------------------

TEST(DnsAnswer, RecordRules) {
  const Address first = v4(192, 0, 2, 1);
  const Address second = v4(198, 51, 100, 7);
  const Bytes head1 = header(0x8180, 1, 1) + question(kExample);
  const Bytes head2 = header(0x8180, 1, 2) + question(kExample);
  const Bytes head3 = header(0x8180, 1, 3) + question(kExample);
  const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
  const Bytes alias = labels("alias.example.net");
  const Bytes sixQuestion = header(0x8180, 1, 1) + question(kExample, kTypeAaaa);
  const AnswerCase cases[] = {
      {"two A records in order",
       framed(head2 + aRecord(kFirst) + aRecord(kSecond)),
       {first, second}},
      {"owner as plain name", framed(head1 + record(kExample, kTypeA, 1, kFirst)), {first}},
      {"owner in upper case",
       framed(head1 + record(labels("Example.COM"), kTypeA, 1, kFirst)),
       {first}},
      {"matching A with RDLENGTH 5 rejects all",
       framed(head2 + aRecord({1, 2, 3, 4, 5}) + aRecord(kFirst)),
       {}},
      {"matching A with RDLENGTH 3 rejects all",
       framed(head2 + aRecord(kFirst) + aRecord({1, 2, 3})),
       {}},
      {"matching A with RDLENGTH 16 rejects all", framed(head1 + aRecord(kSixData)), {}},
      {"other owner with RDLENGTH 7 skipped",
       framed(head2 + record(labels("example.org"), kTypeA, 1, seven) + aRecord(kFirst)),
       {first}},
      {"class 3 with RDLENGTH 7 skipped",
       framed(head2 + record(pointer(kQuestionName), kTypeA, 3, seven) + aRecord(kFirst)),
       {first}},
      {"other type skipped",
       framed(head2 + record(pointer(kQuestionName), 16, 1, seven) + aRecord(kSecond)),
       {second}},
      {"AAAA record in an A answer skipped",
       framed(head2 + record(pointer(kQuestionName), kTypeAaaa, 1, kSixData) + aRecord(kFirst)),
       {first}},
      {"CNAME then A of the alias: nothing",
       framed(head2 + record(pointer(kQuestionName), kTypeCname, 1, alias) +
              record(alias, kTypeA, 1, kFirst)),
       {}},
      {"CNAME then A of the queried name",
       framed(head2 + record(pointer(kQuestionName), kTypeCname, 1, alias) + aRecord(kSecond)),
       {second}},
      {"only non-matching records",
       framed(head1 + record(labels("example.org"), kTypeA, 1, kFirst)),
       {}},
      {"ANCOUNT 2, one record present", framed(head2 + aRecord(kFirst)), {}},
      {"ANCOUNT 3, two records present", framed(head3 + aRecord(kFirst) + aRecord(kSecond)), {}},
      {"ANCOUNT 1, two records present",
       framed(head1 + aRecord(kFirst) + aRecord(kSecond)),
       {first}},
      {"extra bytes after the counted records",
       framed(head1 + aRecord(kFirst) + Bytes{0xC0, 0xFF, 0x40}),
       {first}},
      {"record data runs off the end",
       framed(head1 + record(pointer(kQuestionName), kTypeA, 1, kFirst, 5)),
       {}},
      {"skipped record data runs off the end",
       framed(head2 + aRecord(kFirst) + record(labels("example.org"), kTypeA, 1, seven, 8)),
       {}},
      {"record header cut short",
       framed(head1 + Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0}),
       {}},
      {"owner cut short", framed(head1 + Bytes{0xC0}), {}},
      {"AAAA answer",
       framed(sixQuestion + record(pointer(kQuestionName), kTypeAaaa, 1, kSixData)),
       {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53})},
       RecordType::AAAA},
      {"AAAA with RDLENGTH 4 rejects all",
       framed(sixQuestion + record(pointer(kQuestionName), kTypeAaaa, 1, kFirst)),
       {},
       RecordType::AAAA},
      {"A record in an AAAA answer skipped",
       framed(sixQuestion + aRecord(kFirst)),
       {},
       RecordType::AAAA},
  };
  for (const AnswerCase& c : cases)
    check(c);
}

// --- Names inside the response -------------------------------------------------------

// Header, plain question, then one A record whose owner is `owner`; further bytes follow
// the counted records, where pointers may reach them.
Bytes withOwner(const Bytes& owner, const Bytes& trailer = {}, std::uint16_t answers = 1,
                const Bytes& more = {}) {
  return framed(header(0x8180, 1, answers) + question(kExample) + record(owner, kTypeA, 1, kFirst) +
                more + trailer);
}

// A chain of `count` pointers: the owner points into the trailer, each trailer pointer
// to the next, and the last one to the question name.
std::vector<Address> answerThroughPointers(int count) {
  const std::uint16_t ownerAt = 12 + static_cast<std::uint16_t>(kExample.size()) + 4;
  const std::uint16_t trailerAt = ownerAt + 2 + 10 + 4;
  Bytes trailer;
  for (int i = 1; i < count; ++i) {
    const bool last = i == count - 1;
    trailer =
        trailer + pointer(last ? kQuestionName : static_cast<std::uint16_t>(trailerAt + 2 * i));
  }
  const Bytes owner = count == 1 ? pointer(kQuestionName) : pointer(trailerAt);
  return answerOf(withOwner(owner, trailer), "example.com", RecordType::A, kId);
}

TEST(DnsAnswer, PointerChainsAreBounded) {
  EXPECT_EQ(answerThroughPointers(1), std::vector<Address>{v4(192, 0, 2, 1)});
  EXPECT_EQ(answerThroughPointers(16), std::vector<Address>{v4(192, 0, 2, 1)});
  EXPECT_TRUE(answerThroughPointers(17).empty());
  EXPECT_TRUE(answerThroughPointers(40).empty());
}

// A skipped record after `badOwner` tells a refused name (all rejected) from a name that
// was read and simply did not match (the next record still counts).
std::vector<Address> afterOwner(const Bytes& badOwner, const Bytes& trailer = {}) {
  return answerOf(withOwner(badOwner, trailer, 2, aRecord(kSecond)), "example.com", RecordType::A,
                  kId);
}

Bytes nameOfWireSize(std::size_t size) {
  // Labels of 63 bytes while they fit, then one shorter label, then the zero byte.
  Bytes name;
  std::size_t left = size - 1;
  while (left > 0) {
    const std::size_t label = std::min<std::size_t>(63, left - 1);
    name.push_back(static_cast<std::uint8_t>(label));
    name.insert(name.end(), label, 'q');
    left -= label + 1;
  }
  name.push_back(0);
  return name;
}

TEST(DnsAnswer, OwnerNameRules) {
  const std::uint16_t ownerAt = 12 + static_cast<std::uint16_t>(kExample.size()) + 4;
  const std::vector<Address> kept = {v4(198, 51, 100, 7)};
  ASSERT_EQ(nameOfWireSize(255).size(), 255u);
  ASSERT_EQ(nameOfWireSize(256).size(), 256u);
  EXPECT_EQ(afterOwner(nameOfWireSize(255)), kept);
  EXPECT_TRUE(afterOwner(nameOfWireSize(256)).empty());
  EXPECT_EQ(afterOwner(labels("odd_bytes.\x7f\xff")), kept);  // label bytes are not validated

  // Reserved label types, each followed by as many bytes as a label of that length.
  for (std::uint8_t type : {0x40, 0x7F, 0x80, 0xBF}) {
    EXPECT_TRUE(afterOwner(Bytes{type} + Bytes(type, 'r') + Bytes{0}).empty()) << int(type);
  }
  EXPECT_TRUE(afterOwner(pointer(ownerAt)).empty());                            // points at itself
  EXPECT_TRUE(afterOwner(pointer(0x3FFF)).empty());                             // past the end
  EXPECT_TRUE(afterOwner(Bytes{3, 'w', 'w', 'w'} + pointer(ownerAt)).empty());  // loop via label

  // A name assembled across a pointer counts toward the same 255-byte limit.
  const Bytes tail = nameOfWireSize(200);
  for (std::size_t before : {55u, 56u}) {
    const Bytes label = Bytes{static_cast<std::uint8_t>(before - 1)} + Bytes(before - 1, 'h');
    // The tail follows the owner (label, pointer), the record fields, its data and the
    // second record.
    const auto tailAt = static_cast<std::uint16_t>(ownerAt + before + 2 + 14 + 16);
    const std::vector<Address> got = afterOwner(label + pointer(tailAt), tail);
    if (before + tail.size() <= 255) {
      EXPECT_EQ(got, kept) << before;
    } else {
      EXPECT_TRUE(got.empty()) << before;
    }
  }
}

TEST(DnsAnswer, OffsetAfterNameEndingInPointer) {
  // "example" spelled out, then a pointer to "com" in the question: the record fields
  // start two bytes after that pointer.
  const Bytes owner = Bytes{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e'} + pointer(kQuestionName + 8);
  EXPECT_EQ(answerOf(withOwner(owner), "example.com", RecordType::A, kId),
            std::vector<Address>{v4(192, 0, 2, 1)});
  // The same through two pointers: the offset follows the first, not the last.
  const std::uint16_t ownerAt = 12 + static_cast<std::uint16_t>(kExample.size()) + 4;
  const std::uint16_t trailerAt = ownerAt + 2 + 10 + 4;
  EXPECT_EQ(answerOf(withOwner(pointer(trailerAt), pointer(kQuestionName)), "example.com",
                     RecordType::A, kId),
            std::vector<Address>{v4(192, 0, 2, 1)});
}

TEST(DnsAnswer, QueryAndAnswerAgree) {
  // A server that echoes our own query bytes back as a response.
  Bytes query = dnsQuery("Example.Com", RecordType::AAAA, kId);
  Bytes message(query.begin() + 2, query.end());
  message[3] = 0x80;   // RA
  message[2] |= 0x80;  // QR
  message[7] = 1;      // ANCOUNT
  const Bytes response = framed(message + record(pointer(kQuestionName), kTypeAaaa, 1, kSixData));
  EXPECT_EQ(answerOf(response, "EXAMPLE.com", RecordType::AAAA, kId).size(), 1u);
  EXPECT_TRUE(answerOf(response, "example.com", RecordType::A, kId).empty());
  EXPECT_TRUE(answerOf(response, "example.com", RecordType::AAAA, kId + 1).empty());
}

}  // namespace
}  // namespace ostrel::tavrin
