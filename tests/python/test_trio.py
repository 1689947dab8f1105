"""The trio recipe of docs/hosts.md, run as the guide has it: an exchange answered, and one
cancelled by its scope, after which the broker runs the next exchange whole."""

import os
import re
import unittest

import ostrel
from stand_in_broker import ANSWER
from support import StandIn, request_record

try:
    import trio
except ImportError:
    trio = None

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "hosts.md")


def recipe():
    """exchange_on_trio, from the guide's code block that follows "On trio"."""
    with open(GUIDE) as guide:
        text = guide.read()
    code = re.search(r"On trio.*?```python\n(.*?)```", text, re.S).group(1)
    namespace = {"ostrel": ostrel}
    exec(code, namespace)
    return namespace["exchange_on_trio"]


@unittest.skipIf(trio is None, "no trio here (Debian: python3-trio)")
class TrioRecipe(unittest.TestCase):
    def test_the_guide_s_recipe_answers_and_cancels(self):
        exchange_on_trio = recipe()
        stand_in = StandIn([{"start_delay": 0.05}, {"relay": "hang"}, {}])
        self.addCleanup(stand_in.cleanup)
        broker = ostrel.Broker(stand_in.path)
        self.addCleanup(broker.close)

        async def main():
            answered = await exchange_on_trio(broker, request_record(), 5)
            with trio.move_on_after(0.3) as scope:
                await exchange_on_trio(broker, request_record(), 60)
            after = await exchange_on_trio(broker, request_record(), 5)
            return answered, scope.cancelled_caught, after

        answered, cancelled, after = trio.run(main)
        self.assertEqual(answered.body, ANSWER)
        self.assertTrue(cancelled)
        self.assertEqual(after.body, ANSWER)
        self.assertIn(b"k", stand_in.commands(), "the hanging relay was killed")


if __name__ == "__main__":
    unittest.main()
