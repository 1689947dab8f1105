// The bundle scanner: it must find exactly the certificates and subjects the library's
// reader finds, take nothing it does not fully account for, and fold names so that two
// names fold alike exactly when the library compares them equal.
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sstream>
#include <string>
#include <vector>

#include "relay/tls/anchor_index.h"
#include "tests/fixtures/pki/pki.h"

namespace {

using ostrel::tavrin::foldedName;
using ostrel::tavrin::indexedAnchors;
using Bytes = std::vector<std::uint8_t>;

struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using Name = std::unique_ptr<X509_NAME, NameFree>;

ostrel::tavrin::BundleBytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Copies the encoding, because get0 lends a pointer into the name; the result may outlive the name
// or the certificate that holds it.
Bytes derOf(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(X509_NAME_get0_der(name, &der, &size), 1);
  return Bytes(der, der + size);
}

// Every certificate's DER and subject DER, as the library's PEM reader finds them.
std::vector<std::pair<Bytes, Bytes>> readByLibrary(const std::string& pem) {
  std::vector<std::pair<Bytes, Bytes>> found;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Ends at the first null, which the reader returns at the end of the text and on a damaged entry
  // alike, so the text must be wholly readable for the list to be complete.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // Starting from null makes i2d_X509 allocate the buffer, which is then ours to free.
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    found.emplace_back(Bytes(der, der + size), derOf(X509_get_subject_name(cert)));
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(bio);
  return found;
}

std::string plainBundle() {
  const auto& pki = ostrel::test::testPki();
  const auto& chains = ostrel::test::trustChains();
  // Where the machine has no such file, the stream inserts nothing and the bundle consists of the
  // fixture's anchors alone.
  std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::ostringstream all;
  all << system.rdbuf();
  return all.str() + "# test anchors\n" + pki.root + chains.encodedRoot + "\n" + chains.twinA +
         chains.twinB + chains.oldRoot;
}

TEST(AnchorIndex, FindsWhatTheLibraryReads) {
  const std::string bundle = plainBundle();
  const auto index = indexedAnchors(bytesOf(bundle));
  const auto expected = readByLibrary(bundle);
  // Stops the test on a mismatch, since the loop indexes both lists by the same i. That pairing
  // also demands that the anchors come in the order of the file.
  ASSERT_EQ(index.anchors.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& a = index.anchors[i];
    // Offsets count from the start of index.der, for the certificate and for its subject, so both
    // slices are cut from the one buffer.
    const auto at = index.der.begin();
    EXPECT_EQ(Bytes(at + a.offset, at + a.offset + a.size), expected[i].first) << i;
    EXPECT_EQ(Bytes(at + a.subjectOffset, at + a.subjectOffset + a.subjectSize), expected[i].second)
        << i;
    EXPECT_TRUE(a.subjectKey.has_value()) << i;
  }
}

// One entry the scanner cannot account for empties the whole index, good certificates before it
// included. An empty index is not a refusal of the bundle: the AnchorVerdict table expects a root
// beside a private key block to be accepted.
TEST(AnchorIndex, TakesNothingItDoesNotFullyAccountFor) {
  const std::string root = ostrel::test::testPki().root;
  // Keeps the line feed before the end marker. With the first line feed at 27 and the marker at
  // 500, it takes 500 - 27 - 1 = 472 characters, from 28 to 499.
  const std::string body =
      root.substr(root.find('\n') + 1, root.find("-----END") - root.find('\n') - 1);
  // Changes the first occurrence, and `from` must occur: otherwise find gives npos and replace
  // throws.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  std::string crlf;
  for (const char c : root)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string joined = body;  // the body as one long line
  std::erase(joined, '\n');
  struct Case {
    const char* what;
    std::string bundle;
  };
  // "MII" decodes to bytes beginning 0x30 0x82, a SEQUENCE with a two-byte length; "MIA" turns the
  // 0x82 into 0x80, the indefinite form. "AAAA" is three zero bytes after the certificate's own
  // end. The NUL case passes its length, 14 (six characters and the eight of "-----END"), because
  // a plain C string would stop at the NUL. In the two marker cases an intact root follows, and it
  // must not be taken either.
  const Case cases[] = {
      {"line ends CR LF", crlf},
      {"header line",
       replaced(root, "CERTIFICATE-----\n", "CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n")},
      {"a key block", root + ostrel::test::testPki().service.key},
      {"trusted certificate block",
       replaced(replaced(root, "BEGIN CERTIFICATE", "BEGIN TRUSTED CERTIFICATE"), "END CERTIFICATE",
                "END TRUSTED CERTIFICATE")},
      {"body in one long line",
       "-----BEGIN CERTIFICATE-----\n" + joined + "\n-----END CERTIFICATE-----\n"},
      {"no end line", root.substr(0, root.find("-----END"))},
      {"end line without line feed", root.substr(0, root.size() - 1)},
      {"marker inside a long comment",
       std::string(300, '#') + "-----BEGIN CERTIFICATE-----\n" + root},
      {"marker after text", "x-----BEGIN CERTIFICATE-----\n" + root},
      {"indefinite length", replaced(root, "MII", "MIA")},
      {"bytes after the certificate", replaced(root, "\n-----END", "\nAAAA\n-----END")},
      {"padding in the middle", replaced(root, "\n-----END", "\nAA==\nAAAA\n-----END")},
      {"not base64", replaced(root, "\n-----END", "\nAA!A\n-----END")},
      {"NUL byte", replaced(root, "\n-----END", std::string("\n\0AAA\n-----END", 14))},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(indexedAnchors(bytesOf(c.bundle)).anchors.empty()) << c.what;
    // Repeated behind a bundle that is taken when it stands alone, so that the fault is met after
    // anchors have already been found.
    EXPECT_TRUE(indexedAnchors(bytesOf(plainBundle() + c.bundle)).anchors.empty())
        << c.what << ", after others";
  }
  EXPECT_TRUE(indexedAnchors(bytesOf("")).anchors.empty());
  EXPECT_TRUE(indexedAnchors(bytesOf("# no certificate\n")).anchors.empty());
  // The same certificate, plain, between comments: taken.
  EXPECT_EQ(indexedAnchors(bytesOf("# one\n" + root + "# two\n")).anchors.size(), 1u);
}

// One RDN per (field, type, text); `together` puts them all in one multi-valued RDN.
Name nameOf(std::initializer_list<std::tuple<const char*, int, std::string>> entries,
            bool together = false) {
  // A set of 0 opens a new RDN and -1 joins the entry to the one before. The first entry therefore
  // passes 0 even with `together`, having nothing to join.
  Name name(X509_NAME_new());
  int set = 0;
  for (const auto& [field, type, text] : entries) {
    // Location -1 appends, which keeps the order of the list; the case "another order" rests on
    // that. The explicit size lets a text with a NUL byte in it go in whole.
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), field, type,
                                         reinterpret_cast<const unsigned char*>(text.data()),
                                         static_cast<int>(text.size()), -1, together ? set : 0),
              1);
    set = together ? -1 : 0;
  }
  return name;
}

TEST(FoldedName, EqualExactlyWhenTheLibraryComparesEqual) {
  constexpr int kUtf8 = V_ASN1_UTF8STRING;
  constexpr int kPrintable = V_ASN1_PRINTABLESTRING;
  constexpr int kT61 = V_ASN1_T61STRING;
  constexpr int kIa5 = V_ASN1_IA5STRING;
  constexpr int kNumeric = V_ASN1_NUMERICSTRING;
  struct Case {
    const char* what;
    Name a;
    Name b;
  };
  // The table holds no expected result, since the library's comparison supplies it. " a \t\n b  "
  // and "A B" meet once outer spaces are dropped, inner runs become one space and ASCII case is
  // folded. The T61 byte f6 and the UTF-8 pair c3 b6 are the same letter, while c3 96 is its
  // capital, which folding leaves alone.
  Case cases[] = {
      {"same bytes", nameOf({{"CN", kUtf8, "Root"}}), nameOf({{"CN", kUtf8, "Root"}})},
      {"string type and case",
       nameOf({{"O", kPrintable, "Ostrel Test"}, {"CN", kPrintable, "Root CA"}}),
       nameOf({{"O", kUtf8, "OSTREL test"}, {"CN", kUtf8, "root ca"}})},
      {"spaces around and within", nameOf({{"CN", kUtf8, " a \t\n b  "}}),
       nameOf({{"CN", kIa5, "A B"}})},
      {"Latin-1 and UTF-8", nameOf({{"CN", kT61, "F\xf6rst"}}),
       nameOf({{"CN", kUtf8, "F\xc3\xb6rst"}})},
      {"non-ASCII case is kept", nameOf({{"CN", kUtf8, "\xc3\x96"}}),
       nameOf({{"CN", kUtf8, "\xc3\xb6"}})},
      {"another text", nameOf({{"CN", kUtf8, "Root 1"}}), nameOf({{"CN", kUtf8, "Root 2"}})},
      {"another field", nameOf({{"O", kUtf8, "Root"}}), nameOf({{"OU", kUtf8, "Root"}})},
      {"another order", nameOf({{"O", kUtf8, "a"}, {"CN", kUtf8, "b"}}),
       nameOf({{"CN", kUtf8, "b"}, {"O", kUtf8, "a"}})},
      {"one field more", nameOf({{"CN", kUtf8, "a"}}),
       nameOf({{"CN", kUtf8, "a"}, {"CN", kUtf8, "a"}})},
      {"numeric text is not folded", nameOf({{"serialNumber", kNumeric, "12"}}),
       nameOf({{"serialNumber", kPrintable, "12"}})},
      {"numeric alike", nameOf({{"serialNumber", kNumeric, "12"}}),
       nameOf({{"serialNumber", kNumeric, "12"}})},
      {"empty names", nameOf({}), nameOf({})},
  };
  for (const Case& c : cases) {
    const auto a = foldedName(derOf(c.a.get()));
    const auto b = foldedName(derOf(c.b.get()));
    // Both names must fold before they are compared: two empty optionals would be equal without
    // saying anything about the names.
    ASSERT_TRUE(a && b) << c.what;
    // Checks both directions: equal names must fold alike, and different names must stay apart.
    EXPECT_EQ(*a == *b, X509_NAME_cmp(c.a.get(), c.b.get()) == 0) << c.what;
  }
  // Left to the library's own comparison.
  EXPECT_FALSE(foldedName(derOf(nameOf({{"CN", V_ASN1_BMPSTRING, std::string("\0a", 2)}}).get())));
  // Two fields in a single RDN; the same two in RDNs of their own do fold, as in the table above.
  EXPECT_FALSE(foldedName(derOf(nameOf({{"O", kUtf8, "a"}, {"CN", kUtf8, "b"}}, true).get())));
  // The outer length promises three bytes and two follow.
  EXPECT_FALSE(foldedName(Bytes{0x30, 0x03, 0x31, 0x01}));
}

}  // namespace
