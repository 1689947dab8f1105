/*
 * Decides whether a signed file is genuine and meets a compiled requirement. verdictFor splits the
 * file, checks the form of the signature block, verifies the signature and then the chain, and
 * only afterwards decodes the signed record and compares it with the code. The requirement's
 * clauses come last and are judged on the verified chain, not on the certificates as carried. The
 * first step that fails determines the refusal. The order matters, because later steps rely on
 * what earlier ones have established, such as a single signer or a chain of three.
 */
#include "platform/codesign/verification.h"

#include <cstring>
#include <string>
#include <vector>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "platform/codesign/code_record.h"
#include "platform/codesign/elf_layout.h"
#include "platform/codesign/signature_block.h"
#include "platform/codesign/signed_layout.h"

namespace ostrel::codesign {

namespace {

// The intermediate and leaf markers of code-signing certificates; they may be critical.
constexpr const char* kMarkers[] = {"1.2.840.113635.100.6.2.6", "1.2.840.113635.100.6.1.13"};
// Largest signed content accepted, in bytes: 1024 passes, 1025 is refused.
constexpr long kMaxRecord = 1024;

// The last argument of OBJ_obj2txt asks for dotted numbers even where OpenSSL has a name for the
// object. It returns the length the full text needs, so a value of 80 or more means the text was
// cut short and must not be compared.
bool isMarker(const ASN1_OBJECT* object) {
  char text[80];
  const int length = OBJ_obj2txt(text, sizeof text, object, 1);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return false;
  for (const char* marker : kMarkers)
    if (std::strcmp(text, marker) == 0) return true;
  return false;
}

// Looks through the whole certificate, because OpenSSL's error does not say which extension caused
// it. A marker must not excuse another unknown critical extension beside it: every critical one
// has to be either supported by OpenSSL or a marker.
bool criticalExtensionsKnown(X509* certificate) {
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    if (X509_EXTENSION_get_critical(extension) != 1) continue;
    if (X509_supported_extension(extension) == 1) continue;
    if (!isMarker(X509_EXTENSION_get_object(extension))) return false;
  }
  return true;
}

// Lets exactly one error pass: an unhandled critical extension that is a marker.
int certificateChecked(int ok, X509_STORE_CTX* context) {
  // Returning 0 stops the verification with the error in place, while 1 lets it go on.
  if (ok == 1) return 1;
  if (X509_STORE_CTX_get_error(context) != X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION) return 0;
  X509* current = X509_STORE_CTX_get_current_cert(context);
  return current != nullptr && criticalExtensionsKnown(current) ? 1 : 0;
}

// The store holds the requirement's anchor and no system roots, so a chain can end only there. It
// takes its own reference; the caller keeps the anchor.
StorePtr anchorStore(X509* anchor) {
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), anchor) != 1) return nullptr;
  // Any purpose: the default S/MIME purpose refuses codeSigning-only leaves; the leaf's
  // extended key usage is checked below instead.
  if (X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) return nullptr;
  // Validity dates are not examined, so a signed file does not stop verifying when its
  // certificates expire. The strict flag turns on further checks of how the certificates are
  // formed.
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_X509_STRICT) != 1)
    return nullptr;
  X509_STORE_set_verify_cb(store.get(), certificateChecked);
  return store;
}

// The chain from the signer that CMS_verify found to the anchor, leaf first; null unless
// it verifies, and then `reason` says why (OpenSSL's words, and the certificate at fault).
// The one chain verification of a check, made as CMS_verify itself would make it: the
// carried certificates as untrusted intermediates, S/MIME signing defaults under the
// store's own purpose and flags.
CertificatesPtr verifiedChain(X509_STORE* store, CMS_ContentInfo* cms, std::string& reason) {
  // OpenSSL fills in the signers during a successful CMS_verify, so signedContent must have run on
  // this `cms` before. Only the returned stack is owned here, not the certificate in it.
  BorrowedCertificatesPtr signers(CMS_get0_signers(cms));
  if (!signers || sk_X509_num(signers.get()) != 1) return nullptr;
  // Declared before the context, and so destroyed after it, because the context only borrows the
  // untrusted certificates.
  CertificatesPtr carried(CMS_get1_certs(cms));
  StoreContextPtr context(X509_STORE_CTX_new());
  if (!carried || !context) return nullptr;
  if (X509_STORE_CTX_init(context.get(), store, sk_X509_value(signers.get(), 0), carried.get()) !=
      1)
    return nullptr;
  // Has to follow the initialisation, which takes over the store's settings. The defaults fill in
  // only what is still unset, so the purpose stays X509_PURPOSE_ANY.
  if (X509_STORE_CTX_set_default(context.get(), "smime_sign") != 1) return nullptr;
  if (X509_verify_cert(context.get()) == 1)
    return CertificatesPtr(X509_STORE_CTX_get1_chain(context.get()));
  // Only a failed verification sets the reason; the earlier returns, where setting up failed,
  // leave it empty. The subject stays "?" when OpenSSL names no certificate at fault.
  reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  char subject[256] = "?";
  if (X509* at = X509_STORE_CTX_get_current_cert(context.get()))
    X509_NAME_oneline(X509_get_subject_name(at), subject, sizeof subject);
  reason += " (certificate " + std::to_string(X509_STORE_CTX_get_error_depth(context.get())) +
            " from the leaf, " + subject + ")";
  return nullptr;
}

// OpenSSL's own reading of the signing-certificate attribute: it names the chain's leaf,
// then its intermediate, and nothing else.
bool chainNamed(CMS_ContentInfo* cms, STACK_OF(X509) * chain) {
  // Taking signer 0 relies on checkedBlock having accepted exactly one, and the chain positions
  // below rely on chainIsCarried having found three certificates.
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  // The -3 makes OpenSSL return null unless the attribute occurs exactly once and holds exactly
  // one value.
  const auto* value = static_cast<const ASN1_STRING*>(CMS_signed_get0_data_by_OBJ(
      signer, OBJ_nid2obj(NID_id_smime_aa_signingCertificateV2), -3, V_ASN1_SEQUENCE));
  if (value == nullptr) return false;
  const unsigned char* cursor = ASN1_STRING_get0_data(value);
  SigningCertificatePtr named(d2i_ESS_SIGNING_CERT_V2(nullptr, &cursor, ASN1_STRING_length(value)));
  if (!named) return false;
  BorrowedCertificatesPtr carried(sk_X509_new_null());
  // Two passes settle the names, since the check succeeds only if each id is found among the given
  // certificates. The first, with the leaf alone, must fail; the second, with the intermediate
  // added, must succeed. An attribute naming only the leaf passes the first and is refused; one
  // naming a third certificate fails both and is refused too.
  if (!carried || sk_X509_push(carried.get(), sk_X509_value(chain, 0)) <= 0) return false;
  // Naming the leaf alone is not enough: the intermediate must be named too.
  if (OSSL_ESS_check_signing_certs(nullptr, named.get(), carried.get(), 1) == 1) return false;
  if (sk_X509_push(carried.get(), sk_X509_value(chain, 1)) <= 0) return false;
  return OSSL_ESS_check_signing_certs(nullptr, named.get(), carried.get(), 1) == 1;
}

// The signed content, once the signer's signature over it verifies; empty otherwise. The
// signer's chain is not verified here but by verifiedChain, once per check.
std::vector<std::uint8_t> signedContent(CMS_ContentInfo* cms) {
  BioPtr content(BIO_new(BIO_s_mem()));
  if (!content) return {};
  // No store is needed because the signer's certificate is not verified in this call. The content
  // embedded in the block is checked against its signed digest and written to the BIO, with
  // CMS_BINARY keeping its bytes unchanged.
  if (CMS_verify(cms, nullptr, nullptr, nullptr, content.get(),
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return {};
  const unsigned char* data = nullptr;
  // The data pointer belongs to the BIO, so the bytes are copied into the result before the BIO is
  // freed. Empty content is refused, as an empty result stands for failure.
  const long size = BIO_get_mem_data(content.get(), &data);
  if (size <= 0 || size > kMaxRecord) return {};
  return {data, data + size};
}

// The extended key usage must be present and include code signing; one that states only "any
// usage" has a different flag and does not pass. Plain key usage may be absent, but if present it
// must allow digital signatures.
bool signsCode(X509* leaf) {
  const std::uint32_t flags = X509_get_extension_flags(leaf);
  if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0)
    return false;
  return (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) != 0;
}

// Passes only when the subject has exactly one organisational unit and it equals the value. With
// units A and B, asking for B fails although B is there, since the count is 2. `equal` reflects
// the last entry seen, which is enough when there is just one. Only two string types are accepted,
// because the bytes are compared directly and other types may encode the same text differently.
bool organisationalUnitIs(X509* certificate, const std::string& value) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  int count = 0;
  bool equal = false;
  for (int index = -1;
       (index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index)) >= 0;) {
    ++count;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    const int type = ASN1_STRING_type(data);
    equal = (type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING) &&
            static_cast<std::size_t>(ASN1_STRING_length(data)) == value.size() &&
            std::memcmp(ASN1_STRING_get0_data(data), value.data(), value.size()) == 0;
  }
  return count == 1 && equal;
}

// The chain is exactly what the block carries, leaf then intermediate, under the anchor.
bool chainIsCarried(STACK_OF(X509) * chain, const SignatureBlock& block) {
  // Three are expected: leaf, intermediate and anchor. The third is compared with the
  // requirement's anchor in clausesRefusal.
  return sk_X509_num(chain) == 3 && X509_cmp(sk_X509_value(chain, 0), block.leaf.get()) == 0 &&
         X509_cmp(sk_X509_value(chain, 1), block.intermediate.get()) == 0;
}

// A clause may name a position up to 9, beyond the end of the chain; null then makes the clause
// fail.
X509* chainAt(STACK_OF(X509) * chain, int position) {
  return position < sk_X509_num(chain) ? sk_X509_value(chain, position) : nullptr;
}

Refusal clausesRefusal(const Requirement& requirement, STACK_OF(X509) * chain,
                       const CodeRecord& record) {
  const int length = sk_X509_num(chain);
  // A chain of one would be the anchor signing by itself, which is not accepted. The comparison
  // also ensures that the last certificate is the requirement's own anchor.
  if (length < 2 || X509_cmp(sk_X509_value(chain, length - 1), requirement.anchor.get()) != 0)
    return Refusal::kAnchorMismatch;
  for (const auto& clause : requirement.extensions) {
    X509* certificate = chainAt(chain, clause.position);
    // Presence is enough: neither the extension's value nor whether it is critical matters.
    if (certificate == nullptr || X509_get_ext_by_OBJ(certificate, clause.object.get(), -1) < 0)
      return Refusal::kExtensionMissing;
  }
  for (const auto& clause : requirement.organisationalUnits) {
    X509* certificate = chainAt(chain, clause.position);
    if (certificate == nullptr || !organisationalUnitIs(certificate, clause.value))
      return Refusal::kOrganisationalUnitMismatch;
  }
  // Without an identifier clause any identifier in the record is accepted.
  if (requirement.identifier && record.identifier != *requirement.identifier)
    return Refusal::kIdentifierMismatch;
  return Refusal::kNone;
}

}  // namespace

std::string_view described(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone: return "valid and satisfies the requirement";
    case Refusal::kUnreadable: return "not readable as a regular file";
    case Refusal::kNotSigned: return "not signed";
    case Refusal::kMalformedBlock: return "signature block malformed";
    case Refusal::kMalformedImage:
      return "code is not a well-formed ELF64 image lying before its signature";
    case Refusal::kMalformedSignature:
      return "signature is not a CMS SignedData with embedded data";
    case Refusal::kSignerCount: return "signature block does not have exactly one signer";
    case Refusal::kUnsignedAttributes: return "signature block carries unsigned attributes";
    case Refusal::kSignedAttributes:
      return "signed attributes are not exactly the content type, the content's digest and the "
             "signing-certificate attribute, in DER order";
    case Refusal::kCertificatesUnbound:
      return "signing-certificate attribute does not name the carried leaf and intermediate by "
             "their SHA-256 hashes";
    case Refusal::kCertificateSet:
      return "signature block does not carry exactly the leaf and the intermediate that issued it";
    case Refusal::kRevocationInformation: return "signature block carries revocation information";
    case Refusal::kHighS: return "ECDSA signature has a high s: only the low-s form is accepted";
    case Refusal::kNonCanonicalSignature:
      return "signature block is not in the one canonical form its signer makes";
    case Refusal::kUntrusted: return "signature does not verify to the trust anchor";
    case Refusal::kMalformedRecord: return "signed code record malformed";
    case Refusal::kCodeAltered: return "code does not match its signed digest";
    case Refusal::kNotForCodeSigning: return "signing certificate not for code signing";
    case Refusal::kAnchorMismatch: return "chain does not end in the anchor";
    case Refusal::kExtensionMissing: return "a required certificate extension is missing";
    case Refusal::kOrganisationalUnitMismatch:
      return "certificate organisational unit does not match";
    case Refusal::kIdentifierMismatch: return "identifier does not match";
  }
  // Reached only by a value that none of the cases lists.
  return "refused";
}

std::string explained(const Verdict& verdict) {
  std::string text(described(verdict.refusal));
  if (!verdict.reason.empty()) text += ": " + verdict.reason;
  return text;
}

Verdict verdictFor(std::span<const std::uint8_t> file, const Requirement& requirement) {
  const auto layout = signedLayout(file);
  // A file that ends with the magic but has an inexact trailer is reported as malformed, and one
  // without the magic as not signed.
  if (!layout)
    return {carriesSignatureBlock(file) ? Refusal::kMalformedBlock : Refusal::kNotSigned, {}};
  if (!elfWithin(layout->code)) return {Refusal::kMalformedImage, {}};
  const SignatureBlock block = checkedBlock(layout->signature);
  if (!block.cms) return {block.refusal, {}};
  CMS_ContentInfo* cms = block.cms.get();
  StorePtr store = anchorStore(requirement.anchor.get());
  if (!store) return {Refusal::kUntrusted, {}};
  // Comes before the chain, which needs the signer this step finds. At this point the content is
  // known only to match the carried certificate's key; it is not decoded until the chain has been
  // verified too.
  const auto content = signedContent(cms);
  if (content.empty()) return {Refusal::kUntrusted, "the signer's signature does not verify"};
  std::string reason;
  CertificatesPtr chain = verifiedChain(store.get(), cms, reason);
  if (!chain) return {Refusal::kUntrusted, reason};
  if (!chainIsCarried(chain.get(), block)) return {Refusal::kCertificateSet, {}};
  if (!chainNamed(cms, chain.get())) return {Refusal::kCertificatesUnbound, {}};
  const auto record = decodedRecord(content);
  if (!record) return {Refusal::kMalformedRecord, {}};
  // Ties the signature to the code: what was signed is the record, so altered code shows only in
  // this comparison.
  if (!describes(*record, layout->code)) return {Refusal::kCodeAltered, {}};
  if (!signsCode(sk_X509_value(chain.get(), 0))) return {Refusal::kNotForCodeSigning, {}};
  // The clauses are judged last, so a clause refusal means that everything before it held.
  return {clausesRefusal(requirement, chain.get(), *record), {}};
}

Refusal refusalFor(std::span<const std::uint8_t> file, const Requirement& requirement) {
  return verdictFor(file, requirement).refusal;
}

}  // namespace ostrel::codesign
