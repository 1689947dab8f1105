"""The package's names are host.h's: every constant and every reason, with the same value,
and the loaded library's version is the header's."""

import os
import re
import unittest

import ostrel

HEADER = os.environ.get("OSTREL_HOST_HEADER") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "include", "ostrel",
    "host.h")
# Macros of the header's own machinery, not of the interface.
NOT_CONSTANTS = {"OSTREL_HOST_H", "OSTREL_HOST_API"}


def header_text():
    with open(HEADER) as header:
        return header.read()


def defined_constants(text):
    """#define OSTREL_NAME value, as Python values: numbers as ints, strings as bytes."""
    constants = {}
    for name, value in re.findall(r"^#define (OSTREL_\w+)[ \t]+(\S.*?)\s*$", text, re.M):
        if name in NOT_CONSTANTS:
            continue
        if value.startswith('"'):
            constants[name] = value.strip('"').encode()
        else:
            constants[name] = int(value, 0)
    return constants


def enumerated_reasons(text):
    body = re.search(r"typedef enum ostrel_reason \{(.*?)\} ostrel_reason;", text, re.S)
    return {name: int(value)
            for name, value in re.findall(r"\bOSTREL_(\w+) = (\d+)", body.group(1))}


class HeaderNames(unittest.TestCase):
    def test_every_constant_of_the_header_has_its_value(self):
        constants = defined_constants(header_text())
        self.assertIn("OSTREL_ANSWER_SIZE", constants)
        for name, value in constants.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(ostrel, name[len("OSTREL_"):]), value)

    def test_reasons_are_the_header_s_in_both_directions(self):
        reasons = enumerated_reasons(header_text())
        self.assertEqual({reason.name: int(reason) for reason in ostrel.Reason}, reasons)

    def test_version_is_the_header_s(self):
        constants = defined_constants(header_text())
        self.assertEqual(ostrel.version, "{}.{}.{}".format(
            constants["OSTREL_VERSION_MAJOR"], constants["OSTREL_VERSION_MINOR"],
            constants["OSTREL_VERSION_PATCH"]))


class Errors(unittest.TestCase):
    def test_each_failure_has_its_class_reason_and_the_kit_s_text(self):
        for reason in ostrel.Reason:
            if reason in (ostrel.Reason.OK, ostrel.Reason.IN_PROGRESS):
                continue
            with self.subTest(reason=reason.name):
                error = ostrel._reasons.error_for(reason)
                self.assertIsInstance(error, ostrel.Error)
                self.assertIsNot(type(error), ostrel.Error, "a class of its own")
                self.assertEqual(error.reason, reason)
                self.assertEqual(error.text, reason.text)
                self.assertNotEqual(error.text, "unknown reason")

    def test_a_reason_added_later_is_still_an_error(self):
        error = ostrel._reasons.error_for(999)
        self.assertIs(type(error), ostrel.Error)
        self.assertEqual(error.reason, 999)
        self.assertTrue(error.text)


if __name__ == "__main__":
    unittest.main()
