#!/usr/bin/env python3
"""Remakes the seed corpora of the code-signature harnesses.

    make_seeds.py OSTREL_CODESIGN_TOOL

Signed seeds are signed by the tool with a throw-away PKI made for this run (the build's
own recipe, team OSTRELDEV1); its root certificate is kept as seed_anchor.pem, its keys are
deleted. The code is a hand-made ELF64 image of a few hundred bytes.
"""
import base64
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
TEAM = "OSTRELDEV1"
IDENTIFIER = b"fuzz.seed"
MAGIC = b"~ostrel-codesig~"

EHDR = "<16sHHIQQQIHHHHHH"
PHDR = "<IIQQQQQQ"
SHDR = "<IIQQQQIIQQ"
PT_LOAD, PT_NOTE = 1, 4
ET_EXEC, ET_DYN = 2, 3
SHT_PROGBITS, SHT_STRTAB, SHT_NOBITS = 1, 3, 8
# exit(0): mov eax, 60; xor edi, edi; syscall
TEXT = bytes.fromhex("b83c00000031ff0f05")


def elf(kind=ET_EXEC, sections=False, extra_segments=()):
    """Header, program headers, text, and optionally a section table (null, .text,
    .bss, .shstrtab) after the text."""
    phnum = 1 + len(extra_segments)
    text_at = 64 + 56 * phnum
    names = b"\0.text\0.bss\0.shstrtab\0"
    names_at = text_at + len(TEXT)
    shoff = (names_at + len(names) + 7) & ~7 if sections else 0
    shnum = 4 if sections else 0
    size = shoff + 64 * shnum if sections else names_at
    ident = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    out = struct.pack(EHDR, ident, kind, 62, 1, 0x400000 + text_at, 64, shoff, 0, 64, 56, phnum,
                      64, shnum, 3 if sections else 0)
    out += struct.pack(PHDR, PT_LOAD, 5, 0, 0x400000, 0x400000, size, size + 0x1000, 0x1000)
    for p_type, offset, filesz in extra_segments:
        out += struct.pack(PHDR, p_type, 4, offset, 0, 0, filesz, filesz, 4)
    out += TEXT
    if sections:
        out += names + bytes(shoff - names_at - len(names))
        out += bytes(64)
        out += struct.pack(SHDR, 1, SHT_PROGBITS, 6, 0x400000 + text_at, text_at, len(TEXT), 0, 0, 1, 0)
        out += struct.pack(SHDR, 7, SHT_NOBITS, 3, 0x500000, 0xFFFFFFFFFFFF0000, 0x1000, 0, 0, 8, 0)
        out += struct.pack(SHDR, 12, SHT_STRTAB, 0, 0, names_at, len(names), 0, 0, 1, 0)
    assert len(out) == size
    return out


def record(code, identifier=IDENTIFIER, version=1, algorithm=1):
    return (b"ostrcode" + struct.pack(">HHQ", version, algorithm, len(code)) + hashlib.sha256(code).digest() +
            struct.pack(">H", len(identifier)) + identifier)


def trailer(code_length, signature_length, version=1, reserved=0):
    return struct.pack(">QIHH", code_length, signature_length, version, reserved) + MAGIC


# Leaves that verify but fail one clause of the requirement each; issued with the
# throw-away PKI's own keys.
EXTRA_LEAVES = """
[other_team]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
1.2.840.113635.100.6.1.13 = critical, ASN1:NULL
[not_code_signing]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, emailProtection
1.2.840.113635.100.6.1.13 = critical, ASN1:NULL
"""


def extra_leaf(pki, name, team, issuer):
    """A leaf key and certificate named NAME, issued by ISSUER (root or intermediate)."""
    key, csr, pem = (os.path.join(pki, f"{name}.{ext}") for ext in ("key", "csr", "pem"))
    config = os.path.join(pki, "extra.cnf")
    with open(config, "w") as out:
        out.write(EXTRA_LEAVES)
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
    run("req", "-new", "-key", key, "-subj", f"/O=ostrel development/OU={team}/CN={name}", "-out", csr)
    run("x509", "-req", "-sha256", "-days", "3650", "-set_serial", str(10 + len(os.listdir(pki))), "-in", csr,
        "-CA", os.path.join(pki, f"{issuer}.pem"), "-CAkey", os.path.join(pki, f"{issuer}.key"),
        "-extfile", config, "-extensions", name, "-out", pem)
    return key, pem


# DER of the signature block, enough to take it apart and put it together again.
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def der(tag, value):
    if len(value) < 0x80:
        return bytes([tag, len(value)]) + value
    length = len(value).to_bytes((len(value).bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + value


def children(value):
    """The (tag, value) elements one after another in VALUE."""
    out, at = [], 0
    while at < len(value):
        tag, first = value[at], value[at + 1]
        if first < 0x80:
            length, start = first, at + 2
        else:
            count = first & 0x7F
            length, start = int.from_bytes(value[at + 2:at + 2 + count], "big"), at + 2 + count
        out.append((tag, value[start:start + length]))
        at = start + length
    return out


def signed_data(block):
    """The SignedData's fields of a block, as (tag, value) pairs."""
    (_, content_info), = children(block)
    (_, oid), (_, explicit) = children(content_info)
    (_, fields), = children(explicit)
    return oid, children(fields)


def rebuilt(block, change):
    """BLOCK with its SignedData fields changed by CHANGE (a list of (tag, value), in place)."""
    oid, fields = signed_data(block)
    change(fields)
    body = b"".join(der(tag, value) for tag, value in fields)
    return der(0x30, der(0x06, oid) + der(0xA0, der(0x30, body)))


def change_signer(fields, change):
    tag, signer_infos = fields[-1]
    (_, signer), = children(signer_infos)
    parts = children(signer)
    change(parts)
    fields[-1] = (tag, der(0x30, b"".join(der(t, v) for t, v in parts)))


def twin_of(signature):
    """The DER ECDSA signature (r, n - s) for the DER signature (r, s), P-256."""
    (_, pair), = children(signature)
    (r_tag, r), (s_tag, s) = children(pair)
    value = P256_ORDER - int.from_bytes(s, "big")
    encoded = value.to_bytes((value.bit_length() + 8) // 8, "big")
    return der(0x30, der(r_tag, r) + der(s_tag, encoded))


def high_s_twin(fields):
    def twin(parts):
        # version, sid, digest algorithm, [0] signed attributes, signature algorithm, signature
        at = max(i for i, (tag, _) in enumerate(parts) if tag == 0x04)
        parts[at] = (0x04, twin_of(parts[at][1]))
    change_signer(fields, twin)


def certificate_twin(certificate):
    """A certificate (DER) with its issuer's signature replaced by the twin: no key needed."""
    (_, body), = children(certificate)
    tbs, algorithm, (value_tag, value) = children(body)
    assert value[0] == 0
    value = b"\0" + twin_of(value[1:])
    return der(0x30, der(*tbs) + der(*algorithm) + der(value_tag, value))


def certificate_twinned(original):
    """Changes the carried certificate ORIGINAL (DER) into its twin."""
    def change(fields):
        tag, certificates = fields[3]
        members = [der(t, v) for t, v in children(certificates)]
        members = sorted(certificate_twin(m) if m == original else m for m in members)
        fields[3] = (tag, b"".join(members))
    return change


def signed_attributes_changed(change):
    """Changes the list of signed attributes (each a DER element) of the one signer."""
    def change_parts(parts):
        tag, attributes = parts[3]
        assert tag == 0xA0
        members = [der(t, v) for t, v in children(attributes)]
        change(members)
        parts[3] = (tag, b"".join(members))
    return lambda fields: change_signer(fields, change_parts)


SIGNING_TIME = der(0x30, der(0x06, bytes.fromhex("2a864886f70d010905")) + der(0x31, der(0x17, b"261215143000Z")))


def unsigned_attribute(fields):
    attribute = der(0x30, der(0x06, bytes.fromhex("2b06010401868d1f01")) +
                    der(0x31, der(0x04, b"A" * 4096)))
    change_signer(fields, lambda parts: parts.append((0xA1, attribute)))


def certificate_added(certificate):
    def change(fields):
        tag, certificates = fields[3]
        members = sorted([der(t, v) for t, v in children(certificates)] + [certificate])
        fields[3] = (tag, b"".join(members))
    return change


def leaf_only(fields):
    tag, certificates = fields[3]
    members = [der(t, v) for t, v in children(certificates)]
    fields[3] = (tag, min(members, key=len))


def pem_to_der(path):
    with open(path) as source:
        return base64.b64decode("".join(line.strip() for line in source if "-----" not in line))


def split(signed):
    code_length, signature_length = struct.unpack(">QI", signed[-32:-20])
    return signed[:code_length], signed[code_length:code_length + signature_length]


def write(harness, name, data):
    directory = os.path.join(HERE, "corpus", harness)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


def main():
    tool = sys.argv[1]
    work = tempfile.mkdtemp()
    try:
        pki = os.path.join(work, "pki")
        script = os.path.join(work, "pki.cmake")
        with open(script, "w") as out:
            out.write(f'include("{TOP}/platform/codesign/dev_pki.cmake")\nostrel_dev_pki("{pki}" {TEAM})\n')
        subprocess.run(["cmake", "-P", script], check=True)
        shutil.copyfile(os.path.join(pki, "root.pem"), os.path.join(HERE, "seed_anchor.pem"))

        def signed(code, identifier=IDENTIFIER, leaf=None):
            path = os.path.join(work, "code")
            with open(path, "wb") as out:
                out.write(code)
            key, cert = leaf or (os.path.join(pki, "leaf.key"), os.path.join(pki, "leaf.pem"))
            command = [tool, "sign", "--identifier", identifier.decode(), "--key", key, "--cert", cert,
                       "--chain", os.path.join(pki, "intermediate.pem")]
            subprocess.run(command + ["--output", path + ".signed", path], check=True)
            with open(path + ".signed", "rb") as signed_file:
                return signed_file.read()

        plain = elf()
        with_sections = elf(ET_DYN, sections=True)
        good = signed(plain)
        _, block = split(good)
        root = pem_to_der(os.path.join(pki, "root.pem"))
        rebuilt_trailer = lambda new_block: new_block + trailer(len(plain), len(new_block))
        flipped = bytearray(good)
        flipped[64 + 56] ^= 1  # first text byte
        longer = good[:-32] + trailer(len(plain) + 1, len(block))

        write("verified_file", "signed_exec", good)
        write("verified_file", "signed_dyn_with_sections", signed(with_sections))
        write("verified_file", "signed_other_identifier", signed(plain, b"other.identifier"))
        write("verified_file", "signed_leaf_without_intermediate", plain + rebuilt_trailer(rebuilt(block, leaf_only)))
        write("verified_file", "signed_by_other_team",
              signed(plain, leaf=extra_leaf(pki, "other_team", "OTHERTEAM1", "intermediate")))
        write("verified_file", "signed_by_email_leaf",
              signed(plain, leaf=extra_leaf(pki, "not_code_signing", TEAM, "intermediate")))
        write("verified_file", "signed_high_s_twin", plain + rebuilt_trailer(rebuilt(block, high_s_twin)))
        write("verified_file", "signed_with_unsigned_attribute",
              plain + rebuilt_trailer(rebuilt(block, unsigned_attribute)))
        write("verified_file", "signed_with_root_carried",
              plain + rebuilt_trailer(rebuilt(block, certificate_added(root))))
        leaf, intermediate = (pem_to_der(os.path.join(pki, f"{name}.pem")) for name in ("leaf", "intermediate"))
        write("verified_file", "signed_leaf_certificate_twin",
              plain + rebuilt_trailer(rebuilt(block, certificate_twinned(leaf))))
        write("verified_file", "signed_intermediate_certificate_twin",
              plain + rebuilt_trailer(rebuilt(block, certificate_twinned(intermediate))))
        write("verified_file", "text_byte_flipped", bytes(flipped))
        write("verified_file", "trailer_code_length_off_by_one", longer)
        write("verified_file", "unsigned_exec", plain)

        write("signed_layout", "signed_exec", good)
        write("signed_layout", "empty_code_one_byte_signature", b"\x30" + trailer(0, 1))
        write("signed_layout", "trailer_version_2", good[:-32] + trailer(len(plain), len(block), version=2))
        write("signed_layout", "trailer_reserved_set", good[:-32] + trailer(len(plain), len(block), reserved=1))
        write("signed_layout", "signature_longer_than_file", trailer(0, 0xFFFFFFFF))
        write("signed_layout", "lengths_sum_past_file", longer)
        write("signed_layout", "magic_only", MAGIC)

        write("signature_block", "leaf_and_intermediate", block)
        write("signature_block", "leaf_only", rebuilt(block, leaf_only))
        write("signature_block", "high_s_twin", rebuilt(block, high_s_twin))
        write("signature_block", "unsigned_attribute", rebuilt(block, unsigned_attribute))
        write("signature_block", "root_carried", rebuilt(block, certificate_added(root)))
        write("signature_block", "leaf_certificate_twin", rebuilt(block, certificate_twinned(leaf)))
        write("signature_block", "intermediate_certificate_twin",
              rebuilt(block, certificate_twinned(intermediate)))
        write("signature_block", "signing_certificate_missing",
              rebuilt(block, signed_attributes_changed(lambda members: members.pop())))
        write("signature_block", "signing_time_added",
              rebuilt(block, signed_attributes_changed(lambda members: members.append(SIGNING_TIME))))
        write("signature_block", "attributes_reordered",
              rebuilt(block, signed_attributes_changed(lambda members: members.reverse())))
        write("signature_block", "trailing_byte", block + b"\0")
        write("signature_block", "truncated", block[:-1])

        write("elf_layout", "exec_one_load", plain)
        write("elf_layout", "dyn_with_sections_and_nobits", with_sections)
        write("elf_layout", "note_segment_at_end", elf(extra_segments=[(PT_NOTE, 64, 56)]))
        write("elf_layout", "segment_past_end", elf(extra_segments=[(PT_NOTE, len(plain) - 4, 8)]))
        write("elf_layout", "segment_offset_wraps", elf(extra_segments=[(PT_NOTE, 0xFFFFFFFFFFFFFFF8, 16)]))
        write("elf_layout", "header_only", plain[:64])

        write("code_record", "record_of_exec", record(plain))
        write("code_record", "identifier_255", record(plain, b"a" * 255))
        write("code_record", "identifier_with_slash", record(plain, b"a/b"))
        write("code_record", "identifier_empty", record(plain, b""))
        write("code_record", "version_2", record(plain, version=2))
        write("code_record", "identifier_length_short", record(plain)[:-1])

        # signed_record: flags, then identifier length, identifier and code; or content
        # length, content and code.
        write("signed_record", "record_made_for_exec", b"\0" + bytes([len(IDENTIFIER)]) + IDENTIFIER + plain)
        write("signed_record", "record_made_for_dyn_with_sections",
              b"\0" + bytes([len(IDENTIFIER)]) + IDENTIFIER + with_sections)
        content = record(plain)
        write("signed_record", "given_record_for_exec", b"\1" + struct.pack(">H", len(content)) + content + plain)
        stale = record(plain[:-1])
        write("signed_record", "given_record_for_shorter_code", b"\1" + struct.pack(">H", len(stale)) + stale + plain)
        write("signed_record", "given_record_other_identifier",
              b"\1" + struct.pack(">H", len(record(plain, b"x"))) + record(plain, b"x") + plain)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
