#include "relay/tls/anchor_index.h"

#include <array>
#include <string_view>

namespace ostrel::tavrin {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// The library reads lines in pieces of fewer than 255 bytes: a longer line could hide a
// marker that it would see and this scanner would not.
constexpr std::size_t kLongestOtherLine = 200;
constexpr std::size_t kLongestBase64Line = 76;
constexpr int kDeepest = 12;

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kUtf8String = 0x0c;
constexpr std::uint8_t kNumericString = 0x12;
constexpr std::uint8_t kPrintableString = 0x13;
constexpr std::uint8_t kT61String = 0x14;
constexpr std::uint8_t kIa5String = 0x16;

// One DER element off the front of `in`: low tag numbers, definite minimal lengths.
bool element(Bytes& in, std::uint8_t& tag, Bytes& body) {
  if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return false;
  tag = in[0];
  std::size_t length = in[1];
  std::size_t head = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 3 || in.size() < 2 + count || in[2] == 0) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i)
      length = (length << 8) | in[2 + i];
    if (length < 0x80) return false;
    head += count;
  }
  if (in.size() - head < length) return false;
  body = in.subspan(head, length);
  in = in.subspan(head + length);
  return true;
}

bool validUtf8(Bytes text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::uint8_t lead = text[i];
    std::size_t extra = 0;
    std::uint32_t value = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      extra = 1, value = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2, value = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3, value = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((text[i + k] & 0xc0) != 0x80) return false;
      value = (value << 6) | (text[i + k] & 0x3f);
    }
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

bool digitsThenZ(Bytes text, std::size_t digits) {
  if (text.size() != digits + 1 || text[digits] != 'Z') return false;
  for (std::size_t i = 0; i < digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// What the library's decoder would refuse in a primitive, and some it would take: a
// refusal here only sends the bundle to the library's own loader.
bool validPrimitive(std::uint8_t tag, Bytes body) {
  switch (tag) {
    case 0x01:  // BOOLEAN
      return body.size() == 1 && (body[0] == 0 || body[0] == 0xff);
    case kInteger:
      return !body.empty() && (body.size() == 1 || !((body[0] == 0 && !(body[1] & 0x80)) ||
                                                     (body[0] == 0xff && (body[1] & 0x80))));
    case kBitString:  // the unused bits, as DER has them: zero
      return !body.empty() && body[0] <= 7 &&
             (body.size() > 1 ? (body.back() & ((1u << body[0]) - 1)) == 0 : body[0] == 0);
    case 0x04:  // OCTET STRING: extension values are not decoded with the certificate
      return true;
    case 0x05:  // NULL
      return body.empty();
    case kOid:
      if (body.empty() || (body.back() & 0x80)) return false;
      for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == 0x80 && (i == 0 || !(body[i - 1] & 0x80))) return false;
      }
      return true;
    case kUtf8String: return validUtf8(body);
    case kNumericString:
    case kPrintableString:
    case kT61String:
    case kIa5String:
    case 0x1a:  // VisibleString
      return true;
    case 0x17:  // UTCTime
      return digitsThenZ(body, 12);
    case 0x18:  // GeneralizedTime
      return digitsThenZ(body, 14);
    default: return tag >= 0x80 && tag <= 0x9e;  // context-specific, implicitly tagged
  }
}

bool validTree(Bytes in, int depth) {
  if (depth > kDeepest) return false;
  while (!in.empty()) {
    std::uint8_t tag = 0;
    Bytes body;
    if (!element(in, tag, body)) return false;
    const bool constructed = tag == kSequence || tag == kSet || (tag >= 0xa0 && tag <= 0xbe);
    if (constructed ? !validTree(body, depth + 1) : !validPrimitive(tag, body)) return false;
  }
  return true;
}

// The string types of names in bundles; the library takes a few more (BMP and universal
// strings among them), which are left to it.
bool nameString(std::uint8_t tag) {
  return tag == kUtf8String || tag == kPrintableString || tag == kT61String || tag == kIa5String ||
         tag == kNumericString;
}

// A Name as the library decodes it: RDN sets of at least one (OID, string) pair, with
// strings it can turn into UTF-8 without question.
bool validName(Bytes name) {
  while (!name.empty()) {
    std::uint8_t tag = 0;
    Bytes rdn;
    if (!element(name, tag, rdn) || tag != kSet || rdn.empty()) return false;
    while (!rdn.empty()) {
      Bytes pair;
      Bytes oid;
      Bytes value;
      if (!element(rdn, tag, pair) || tag != kSequence) return false;
      if (!element(pair, tag, oid) || tag != kOid || !validPrimitive(tag, oid)) return false;
      if (!element(pair, tag, value) || !pair.empty() || !nameString(tag) ||
          !validPrimitive(tag, value)) {
        return false;
      }
    }
  }
  return true;
}

// The next element of `in`, which must have tag `wanted`.
bool next(Bytes& in, std::uint8_t wanted, Bytes& body) {
  std::uint8_t tag = 0;
  return element(in, tag, body) && tag == wanted;
}

// A primitive element with tag `wanted` that is all of `in`.
bool only(Bytes in, std::uint8_t wanted) {
  Bytes body;
  return next(in, wanted, body) && in.empty() && validPrimitive(wanted, body);
}

// AlgorithmIdentifier: an OID and at most one parameter element.
bool validAlgorithm(Bytes in) {
  Bytes oid;
  if (!next(in, kOid, oid) || !validPrimitive(kOid, oid)) return false;
  if (in.empty()) return true;
  const Bytes parameters = in;
  std::uint8_t tag = 0;
  Bytes body;
  return element(in, tag, body) && in.empty() && validTree(parameters, 1);
}

bool validTime(Bytes& in) {
  std::uint8_t tag = 0;
  Bytes body;
  return element(in, tag, body) && (tag == 0x17 || tag == 0x18) && validPrimitive(tag, body);
}

// Extensions: (OID, optional BOOLEAN, OCTET STRING) each; the values stay undecoded.
bool validExtensions(Bytes in) {
  Bytes list;
  if (!next(in, kSequence, list) || !in.empty()) return false;
  while (!list.empty()) {
    Bytes extension;
    Bytes part;
    std::uint8_t tag = 0;
    if (!next(list, kSequence, extension)) return false;
    if (!next(extension, kOid, part) || !validPrimitive(kOid, part)) return false;
    if (!element(extension, tag, part)) return false;
    if (tag == 0x01 && (!validPrimitive(tag, part) || !element(extension, tag, part))) return false;
    if (tag != 0x04 || !extension.empty()) return false;
  }
  return true;
}

// The subject of a whole, strictly encoded X.509 certificate that fills `der` exactly:
// every field of the shape and type the library's decoder requires.
bool certificateSubject(Bytes der, Bytes& subject) {
  Bytes certificate;
  if (!next(der, kSequence, certificate) || !der.empty()) return false;
  Bytes tbs;
  Bytes part;
  if (!next(certificate, kSequence, tbs)) return false;
  if (!next(certificate, kSequence, part) || !validAlgorithm(part)) return false;
  if (!only(certificate, kBitString)) return false;

  long number = 0;  // v1 is the default and then absent
  if (Bytes rest = tbs, version; next(rest, 0xa0, version)) {
    Bytes integer;
    if (!next(version, kInteger, integer) || !version.empty() || integer.size() != 1 ||
        (integer[0] != 1 && integer[0] != 2)) {
      return false;
    }
    number = integer[0];
    tbs = rest;
  }
  if (!next(tbs, kInteger, part) || !validPrimitive(kInteger, part)) return false;
  if (!next(tbs, kSequence, part) || !validAlgorithm(part)) return false;
  if (!next(tbs, kSequence, part) || !validName(part)) return false;
  if (!next(tbs, kSequence, part) || !validTime(part) || !validTime(part) || !part.empty())
    return false;
  const Bytes start = tbs;
  if (!next(tbs, kSequence, part) || !validName(part)) return false;
  subject = start.first(start.size() - tbs.size());
  Bytes key;
  if (!next(tbs, kSequence, key) || !next(key, kSequence, part) || !validAlgorithm(part) ||
      !only(key, kBitString)) {
    return false;
  }
  // Then the unique identifiers (v2 and v3) and the extensions (v3 only), in order.
  std::uint8_t last = 0;
  while (!tbs.empty()) {
    std::uint8_t tag = 0;
    if (!element(tbs, tag, part) || tag <= last) return false;
    if ((tag == 0x81 || tag == 0x82) && number >= 1) {
      if (!validPrimitive(kBitString, part)) return false;
    } else if (tag != 0xa3 || number != 2 || !validExtensions(part)) {
      return false;
    }
    last = tag;
  }
  return true;
}

// The value of each base64 character; 64 marks every other byte.
constexpr std::array<std::uint8_t, 256> kBase64 = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(64);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<std::uint8_t>(alphabet[i])] = i;
  return values;
}();

// One body line of whole four-character groups, decoded to out[written...]; only the
// block's last line may pad, and the bits padding leaves over must be zero. Decoding in
// place is safe: each group is read before its three bytes are written, behind it.
bool decodedLine(std::string_view line, bool& padded, std::uint8_t* out, std::size_t& written) {
  if (padded || line.empty() || line.size() > kLongestBase64Line || line.size() % 4 != 0)
    return false;
  std::size_t pads = 0;
  if (line.back() == '=') pads = line[line.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < line.size(); i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const bool pad = i + k >= line.size() - pads;
      const std::uint8_t value = pad ? 0 : kBase64[static_cast<std::uint8_t>(line[i + k])];
      if (value == 64) return false;
      group = (group << 6) | value;
    }
    out[written++] = static_cast<std::uint8_t>(group >> 16);
    out[written++] = static_cast<std::uint8_t>(group >> 8);
    out[written++] = static_cast<std::uint8_t>(group);
  }
  // The padded bytes must be zero, as the bits left over in the last group.
  for (std::size_t k = 0; k < pads; ++k) {
    if (out[--written] != 0) return false;
  }
  padded = pads > 0;
  return true;
}

bool spaceByte(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The library's canonical text of a string in a Name: UTF-8 (single-byte string types are
// taken as Latin-1), leading and trailing spaces dropped, inner runs made one space, ASCII
// in lower case.
std::string foldedText(std::uint8_t tag, Bytes value) {
  std::string text;
  for (const std::uint8_t c : value) {
    if (tag == kUtf8String || c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  std::string folded;
  std::size_t i = 0;
  std::size_t end = text.size();
  while (i < end && spaceByte(static_cast<std::uint8_t>(text[i])))
    ++i;
  while (end > i && spaceByte(static_cast<std::uint8_t>(text[end - 1])))
    --end;
  while (i < end) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (spaceByte(c)) {
      folded += ' ';
      while (spaceByte(static_cast<std::uint8_t>(text[i])))
        ++i;
      continue;
    }
    folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    ++i;
  }
  return folded;
}

void appendSized(std::string& key, std::string_view piece) {
  const auto size = static_cast<std::uint32_t>(piece.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    key += static_cast<char>((size >> shift) & 0xff);
  key += piece;
}

std::string_view textOf(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<std::string> foldedName(Bytes name) {
  std::uint8_t tag = 0;
  Bytes rdns;
  if (!element(name, tag, rdns) || tag != kSequence || !name.empty() || !validName(rdns)) {
    return std::nullopt;
  }
  std::string key;
  while (!rdns.empty()) {
    Bytes rdn;
    Bytes pair;
    Bytes oid;
    Bytes value;
    element(rdns, tag, rdn);
    element(rdn, tag, pair);
    if (!rdn.empty()) return std::nullopt;  // several pairs: the library orders them itself
    element(pair, tag, oid);
    appendSized(key, textOf(oid));
    Bytes whole = pair;
    element(pair, tag, value);
    const bool text = tag != kNumericString;
    key += text ? 'S' : 'T';
    appendSized(key, text ? std::string_view(foldedText(tag, value)) : textOf(whole));
  }
  return key;
}

AnchorIndex indexedAnchors(BundleBytes pem) {
  AnchorIndex index;
  index.anchors.reserve(pem.size() / 1024);  // a certificate takes one to two kilobytes of PEM
  index.der = std::move(pem);
  std::uint8_t* const bytes = index.der.data();
  std::string_view rest = textOf(index.der);
  std::size_t written = 0;  // the DER so far, decoded over the text already read
  bool inside = false;
  bool padded = false;
  std::size_t blockStart = 0;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    if (feed == std::string_view::npos) {
      // A last line without its line feed: only text outside a block may end that way.
      if (inside || rest.size() > kLongestOtherLine ||
          rest.find("-----") != std::string_view::npos) {
        return {};
      }
      break;
    }
    const std::string_view line = rest.substr(0, feed);
    rest.remove_prefix(feed + 1);
    if (line.find('\0') != std::string_view::npos) return {};
    if (!inside) {
      if (line == kBegin) {
        inside = true;
        padded = false;
        blockStart = written;
      } else if (line.size() > kLongestOtherLine || line.find("-----") != std::string_view::npos) {
        return {};
      }
      continue;
    }
    if (line != kEnd) {
      if (!decodedLine(line, padded, bytes, written)) return {};
      continue;
    }
    inside = false;
    const Bytes der(bytes + blockStart, written - blockStart);
    Bytes subject;
    if (!certificateSubject(der, subject)) return {};
    index.anchors.push_back(Anchor{blockStart, der.size(),
                                   static_cast<std::size_t>(subject.data() - bytes), subject.size(),
                                   foldedName(subject)});
  }
  if (inside) return {};
  index.der.resize(written);
  return index;
}

}  // namespace ostrel::tavrin
