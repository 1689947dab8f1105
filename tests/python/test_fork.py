"""A broker copied into a child process by fork: the child's copy, closed or simply
dropped as the child exits, leaves the broker running and answering for its starter."""

import os
import time
import unittest

import ostrel
from support import StandIn, request_record

# A child that waited for the broker would take the kit's five seconds and more.
QUICK = 1.0


class Fork(unittest.TestCase):
    def test_a_child_leaves_its_parents_broker_alone(self):
        for ending in ("close", "exit"):
            with self.subTest(ending=ending):
                stand_in = StandIn([{}])
                self.addCleanup(stand_in.cleanup)
                broker = ostrel.Broker(stand_in.path)
                child = os.fork()
                if child == 0:
                    began = time.monotonic()
                    if ending == "close":
                        status = broker.close()
                        quick = time.monotonic() - began < QUICK
                        os._exit(0 if status == -1 and quick else 1)
                    del broker  # the copy goes as the child's objects do
                    os._exit(0 if time.monotonic() - began < QUICK else 1)
                _, status = os.waitpid(child, 0)
                self.assertEqual(os.waitstatus_to_exitcode(status), 0)
                answer = broker.exchange(request_record(), 5)
                self.assertEqual(answer.exit_status, ostrel.RELAY_ANSWERED)
                self.assertEqual(broker.close(), 0, "ended by its socket, not killed")
