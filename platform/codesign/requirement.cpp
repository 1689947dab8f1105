#include "platform/codesign/requirement.h"

#include <algorithm>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "platform/codesign/code_record.h"

namespace ostrel::codesign {

namespace {

constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxValue = 255;
constexpr std::size_t kMaxOid = 64;
constexpr std::size_t kMaxAnchorPem = 64 * 1024;

// A cursor over the requirement text; every take* consumes only on success.
struct Cursor {
  std::string_view rest;

  bool took(std::string_view literal) {
    if (!rest.starts_with(literal)) return false;
    rest.remove_prefix(literal.size());
    return true;
  }
};

bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> takenPosition(Cursor& cursor) {
  if (cursor.took("leaf")) return 0;
  if (cursor.rest.empty() || !digit(cursor.rest.front())) return std::nullopt;
  const int position = cursor.rest.front() - '0';
  cursor.rest.remove_prefix(1);
  if (!cursor.rest.empty() && digit(cursor.rest.front())) return std::nullopt;
  return position;
}

// Dotted decimal, at least two arcs, no leading zeros, each arc below 2^32, the first
// two arcs as X.660 allows them.
bool oidWellFormed(std::string_view oid) {
  if (oid.empty() || oid.size() > kMaxOid) return false;
  std::size_t arcs = 0;
  std::uint64_t first = 0;
  while (true) {
    const std::size_t end = std::min(oid.find('.'), oid.size());
    const std::string_view arc = oid.substr(0, end);
    if (arc.empty() || arc.size() > 10 || !std::all_of(arc.begin(), arc.end(), digit)) return false;
    if (arc.size() > 1 && arc.front() == '0') return false;
    std::uint64_t value = 0;
    for (char c : arc)
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffu) return false;
    if (arcs == 0 && value > 2) return false;
    if (arcs == 0) first = value;
    if (arcs == 1 && first < 2 && value >= 40) return false;
    ++arcs;
    if (end == oid.size()) break;
    oid.remove_prefix(end + 1);
  }
  return arcs >= 2;
}

std::optional<std::string> takenOid(Cursor& cursor) {
  const std::size_t end = cursor.rest.find(']');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view oid = cursor.rest.substr(0, end);
  if (!oidWellFormed(oid)) return std::nullopt;
  cursor.rest.remove_prefix(end);
  return std::string(oid);
}

std::optional<std::string> takenString(Cursor& cursor) {
  if (!cursor.took("\"")) return std::nullopt;
  const std::size_t end = cursor.rest.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = cursor.rest.substr(0, end);
  if (value.empty() || value.size() > kMaxValue) return std::nullopt;
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return c >= 0x20 && c <= 0x7e && c != '\\'; }))
    return std::nullopt;
  cursor.rest.remove_prefix(end + 1);
  return std::string(value);
}

bool tookCertificateClause(Cursor& cursor, Requirement& requirement) {
  const auto position = takenPosition(cursor);
  if (!position || !cursor.took("[")) return false;
  if (cursor.took("subject.OU] = ")) {
    auto value = takenString(cursor);
    if (!value) return false;
    const bool repeated =
        std::any_of(requirement.organisationalUnits.begin(), requirement.organisationalUnits.end(),
                    [&](const auto& clause) { return clause.position == *position; });
    if (repeated) return false;
    requirement.organisationalUnits.push_back({*position, std::move(*value)});
    return true;
  }
  if (!cursor.took("field.")) return false;
  auto oid = takenOid(cursor);
  if (!oid || !cursor.took("] exists")) return false;
  const bool repeated = std::any_of(
      requirement.extensions.begin(), requirement.extensions.end(),
      [&](const auto& clause) { return clause.position == *position && clause.oid == *oid; });
  if (repeated) return false;
  ObjectPtr object(OBJ_txt2obj(oid->c_str(), 1));
  if (!object) return false;
  requirement.extensions.push_back({*position, std::move(*oid), std::move(object)});
  return true;
}

bool tookClause(Cursor& cursor, Requirement& requirement, bool& anchored) {
  if (cursor.took("anchor apple generic")) {
    if (anchored) return false;
    anchored = true;
    return true;
  }
  if (cursor.took("identifier ")) {
    auto value = takenString(cursor);
    if (!value || requirement.identifier || !identifierWellFormed(*value)) return false;
    requirement.identifier = std::move(*value);
    return true;
  }
  if (cursor.took("certificate ")) return tookCertificateClause(cursor, requirement);
  return false;
}

// The clauses of the text, without an anchor yet; null for any deviation.
RequirementPtr compiledClauses(std::string_view text) {
  if (text.empty() || text.size() > kMaxText) return nullptr;
  RequirementPtr requirement(new Requirement);
  Cursor cursor{text};
  bool anchored = false;
  while (true) {
    if (!tookClause(cursor, *requirement, anchored)) return nullptr;
    if (cursor.rest.empty()) break;
    if (!cursor.took(" and ")) return nullptr;
  }
  if (!anchored) return nullptr;
  return requirement;
}

}  // namespace

X509Ptr decodedAnchor(std::string_view pem) {
  if (pem.empty() || pem.size() > kMaxAnchorPem) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  X509Ptr anchor(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!anchor || X509_self_signed(anchor.get(), 1) != 1) return nullptr;
  return anchor;
}

RequirementPtr compiledAgainst(std::string_view text, std::string_view anchorPem) {
  RequirementPtr requirement = compiledClauses(text);
  if (!requirement) return nullptr;
  requirement->anchor = decodedAnchor(anchorPem);
  if (!requirement->anchor) return nullptr;
  return requirement;
}

RequirementPtr compiledAgainst(std::string_view text, X509* anchor) {
  if (anchor == nullptr) return nullptr;
  RequirementPtr requirement = compiledClauses(text);
  if (!requirement || X509_up_ref(anchor) != 1) return nullptr;
  requirement->anchor.reset(anchor);
  return requirement;
}

}  // namespace ostrel::codesign
