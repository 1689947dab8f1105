"""What a host on any event loop needs from the package's public names alone: fileno(),
begin(), proceed() and time_left() for a loop of its own; async with and aclose(); errors
that pickle and say what failed; and an exchange_async that KeyboardInterrupt, delivered
at any moment, cannot leave the broker unusable."""

import asyncio
import os
import pickle
import random
import selectors
import signal
import threading
import time
import unittest
import warnings

import ostrel
from stand_in_broker import ANSWER
from support import StandIn, request_record


class LoopCase(unittest.TestCase):
    def stand_in(self, *rounds):
        stand_in = StandIn(list(rounds))
        self.addCleanup(stand_in.cleanup)
        return stand_in

    def broker(self, stand_in):
        broker = ostrel.Broker(stand_in.path)
        self.addCleanup(broker.close)
        return broker


class OwnLoop(LoopCase):
    def test_a_selectors_loop_drives_an_exchange_through_the_public_calls(self):
        broker = self.broker(self.stand_in({"start_delay": 0.05, "end_delay": 0.05}))
        self.assertIsNone(broker.time_left(), "no exchange runs yet")
        loop = selectors.DefaultSelector()
        loop.register(broker.fileno(), selectors.EVENT_READ)
        broker.begin(request_record(), 5)
        answer = broker.proceed()
        turns = 0
        while answer is None:
            before = time.monotonic()
            left = broker.time_left()
            deadline = broker.deadline_ms() / 1000
            self.assertIsNotNone(left)
            self.assertLessEqual(left, 5)
            # The same deadline, on time.monotonic()'s clock (whole milliseconds).
            self.assertLessEqual(deadline - time.monotonic(), left + 0.001)
            self.assertGreaterEqual(deadline - before, left - 0.001)
            loop.select(left)
            answer = broker.proceed()
            turns += 1
        loop.close()
        self.assertEqual(answer.body, ANSWER)
        self.assertGreater(turns, 0)
        self.assertIsNone(broker.time_left())
        self.assertIsNone(broker.deadline_ms())
        with self.assertRaises(ostrel.BadArgumentError):
            broker.proceed()

    def test_a_loop_that_drops_its_exchange_leaves_close_bounded(self):
        broker = ostrel.Broker(self.stand_in({"relay": "hang"}).path)
        broker.begin(request_record(), 60)
        began = time.monotonic()
        broker.close()  # cancels it and runs it to its end first
        self.assertLess(time.monotonic() - began, 5)


class Requests(LoopCase):
    def test_a_request_that_is_no_record_is_refused_before_any_command(self):
        stand_in = self.stand_in({})
        broker = self.broker(stand_in)
        cases = [
            ("empty", b""),
            ("one byte short", request_record()[:-1]),
            ("long kind in a short record", request_record(b"K")),
            ("short kind in a long record", request_record(b"C", ostrel.LONG_REQUEST_SIZE)),
            ("another lead byte", b"\x02" + request_record()[1:]),
        ]
        for name, request in cases:
            with self.subTest(case=name):
                with self.assertRaises(ostrel.BadArgumentError):
                    broker.exchange(request, 5)
                with self.assertRaises(ostrel.BadArgumentError):
                    broker.begin(request, 5)
        self.assertEqual(stand_in.commands(), b"")

    def test_no_timeout_is_the_longest_the_kit_allows(self):
        broker = self.broker(self.stand_in({}))
        self.assertEqual(broker.exchange(request_record(), None).exit_status, 0)
        broker.begin(request_record(), None)
        self.assertGreater(broker.time_left(), 1e6)
        while broker.proceed() is None:
            time.sleep(0.005)


class AsyncWith(LoopCase):
    def test_async_with_closes_the_broker_without_holding_the_loop(self):
        stand_in = self.stand_in({})

        async def used():
            async with ostrel.Broker(stand_in.path) as broker:
                answer = await broker.exchange_async(request_record(), 5)
            return broker, answer

        broker, answer = asyncio.run(used())
        self.assertEqual(answer.body, ANSWER)
        self.assertIsNone(broker.close(), "closed by the block")


class Errors(unittest.TestCase):
    def test_every_error_pickles_with_its_reason_and_detail(self):
        for reason in ostrel.Reason:
            if reason in (ostrel.Reason.OK, ostrel.Reason.IN_PROGRESS):
                continue
            with self.subTest(reason=reason.name):
                error = ostrel._reasons.error_for(reason, "some detail")
                again = pickle.loads(pickle.dumps(error))
                self.assertIs(type(again), type(error))
                self.assertEqual((again.reason, again.detail, str(again)),
                                 (error.reason, error.detail, str(error)))

    def test_no_broker_is_an_os_error_naming_each_path_tried(self):
        with self.assertRaises(ostrel.NoBrokerError) as raised:
            ostrel.Broker("/nonexistent/ostrel-starter")
        error = raised.exception
        self.assertIsInstance(error, OSError)
        self.assertEqual(error.tried, [("/nonexistent/ostrel-starter",
                                        os.strerror(2))])
        self.assertEqual((error.errno, error.filename), (2, "/nonexistent/ostrel-starter"))
        again = pickle.loads(pickle.dumps(error))
        self.assertEqual((again.tried, again.errno), (error.tried, error.errno))

    def test_public_names_are_the_package_s(self):
        for name in ostrel.__all__:
            value = getattr(ostrel, name)
            if isinstance(value, type):
                with self.subTest(name=name):
                    self.assertEqual(value.__module__, "ostrel")
        self.assertEqual(ostrel.__version__, "{}.{}.{}".format(
            ostrel.VERSION_MAJOR, ostrel.VERSION_MINOR, ostrel.VERSION_PATCH))
        package = os.path.dirname(ostrel.__file__)
        self.assertTrue(os.path.exists(os.path.join(package, "py.typed")))


class Finalizer(LoopCase):
    def test_an_unclosed_broker_warns_and_does_not_wait_for_it(self):
        # A broker busy for seconds before it reads its socket again: its end takes that long.
        broker = ostrel.Broker(self.stand_in({"start_delay": 3}).path)
        broker.begin(request_record(), 60)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            began = time.monotonic()
            del broker
            self.assertLess(time.monotonic() - began, 1)
        self.assertTrue(any(issubclass(w.category, ResourceWarning) for w in caught))


class Interrupts(LoopCase):
    ROUNDS = 60

    def test_keyboard_interrupt_at_any_moment_leaves_the_broker_usable(self):
        # A loop run without asyncio.run's own handling: the interrupt is raised wherever the
        # loop happens to be, in the kit's callbacks too; the host then closes that loop.
        stand_in = self.stand_in({"start_delay": 0.005, "end_delay": 0.005})
        broker = self.broker(stand_in)
        rng = random.Random(31)
        interrupted = 0
        for _ in range(self.ROUNDS):
            loop = asyncio.new_event_loop()
            sender = threading.Timer(rng.uniform(0, 0.05), os.kill,
                                     (os.getpid(), signal.SIGINT))
            try:
                sender.start()
                try:
                    loop.run_until_complete(broker.exchange_async(request_record(), 5))
                finally:
                    sender.join()
                    time.sleep(0.001)  # a signal still due is taken here
            except KeyboardInterrupt:
                interrupted += 1
            finally:
                loop.close()
            # Whatever the interrupt cut short, the next exchange runs whole.
            self.assertEqual(broker.exchange(request_record(), 5).body, ANSWER)
        self.assertGreater(interrupted, self.ROUNDS // 4)
        self.assertEqual(broker.close(), 0)


if __name__ == "__main__":
    unittest.main()
