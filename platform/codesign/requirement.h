// Compiled code requirements.
//
// Accepted text: clauses joined by single " and ", each exactly one of
//   anchor apple generic
//   certificate POS[field.OID] exists
//   certificate POS[subject.OU] = "TEXT"
//   identifier "TEXT"
// where POS is "leaf" or a position 0 to 9 counted from the leaf (0 is the leaf), OID is a
// dotted decimal object identifier, and TEXT is 1 to 255 printable ASCII characters other
// than '"' and '\'. "anchor apple generic" names the trust anchor the requirement is
// compiled against; it is mandatory, since no signature is trusted without an anchor.
// Anything else, including a repeated clause, fails to compile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/openssl_handles.h"

namespace ostrel::codesign {

struct ExtensionClause {
  int position = 0;  // 0 is the leaf
  std::string oid;
  ObjectPtr object;
};

struct OrganisationalUnitClause {
  int position = 0;
  std::string value;
};

struct Requirement {
  X509Ptr anchor;
  std::vector<ExtensionClause> extensions;
  std::vector<OrganisationalUnitClause> organisationalUnits;
  std::optional<std::string> identifier;
};

struct RequirementFree {
  void operator()(Requirement* requirement) const { delete requirement; }
};
using RequirementPtr = std::unique_ptr<Requirement, RequirementFree>;

// The requirement the text states, with `anchorPem` (one self-signed certificate) as the
// anchor of its anchor clause; null for any deviation in either.
RequirementPtr compiledAgainst(std::string_view text, std::string_view anchorPem);

// The same with an anchor already decoded by `decodedAnchor`, which the requirement then
// shares; null for any deviation in the text or a null anchor.
RequirementPtr compiledAgainst(std::string_view text, X509* anchor);

// The one self-signed certificate `pem` holds; null for anything else.
X509Ptr decodedAnchor(std::string_view pem);

}  // namespace ostrel::codesign
