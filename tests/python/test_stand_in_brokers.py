"""Broker, exchange and exchange_async against stand-in brokers that answer, fall silent,
answer late or lie; both forms, with the asyncio loop never held past its bound."""

import asyncio
import math
import threading
import time
import unittest

import ostrel
from stand_in_broker import ANSWER
from support import (KIT_GRACE, LOOP_HELD_BOUND, MARGIN, StandIn, Ticker, exchanged_over,
                     request_record)

FORMS = ("blocking", "asyncio")


async def ticked(awaitable):
    """What `awaitable` gave or raised, and the longest the loop was held meanwhile."""
    async with Ticker() as ticker:
        outcome = (await asyncio.gather(awaitable, return_exceptions=True))[0]
    return outcome, ticker.longest


class StandInCase(unittest.TestCase):
    def stand_in(self, *rounds):
        stand_in = StandIn(list(rounds))
        self.addCleanup(stand_in.cleanup)
        return stand_in

    def broker(self, stand_in):
        broker = ostrel.Broker(stand_in.path)
        self.addCleanup(broker.close)
        return broker

    def outcome(self, form, broker, request, timeout):
        """The answer or the exception of one exchange in `form`, and how long it took."""
        began = time.monotonic()
        if form == "blocking":
            try:
                outcome = broker.exchange(request, timeout)
            except ostrel.Error as error:
                outcome = error
        else:
            outcome, held = asyncio.run(ticked(broker.exchange_async(request, timeout)))
            self.assertLessEqual(held, LOOP_HELD_BOUND, "the loop was held")
        return outcome, time.monotonic() - began


class Answers(StandInCase):
    def test_an_answer_carries_body_status_line_and_exit_status(self):
        cases = [
            ("answered", {}, ostrel.RELAY_ANSWERED),
            ("refused by the relay", {"exit": ostrel.RELAY_REFUSED}, ostrel.RELAY_REFUSED),
            ("unavailable", {"exit": ostrel.RELAY_UNAVAILABLE}, ostrel.RELAY_UNAVAILABLE),
            ("every reply late, within the timeout", {"start_delay": 0.2, "end_delay": 0.2},
             ostrel.RELAY_ANSWERED),
        ]
        request = request_record(b"M", ostrel.LONG_REQUEST_SIZE)
        for form in FORMS:
            for name, round_, exit_status in cases:
                with self.subTest(form=form, case=name):
                    stand_in = self.stand_in(round_)
                    answer, _ = self.outcome(form, self.broker(stand_in), request, 5)
                    self.assertEqual(answer, ostrel.Answer(
                        body=ANSWER, status_line="ostrel-tavrin: answered",
                        exit_status=exit_status))
                    self.assertEqual(stand_in.requests(), [request])

    def test_a_broker_ends_with_its_wait_status_once(self):
        stand_in = self.stand_in({})
        with ostrel.Broker(stand_in.path) as broker:
            broker.exchange(request_record(), 5)
        self.assertIsNone(broker.close(), "already closed by the with block")
        self.assertEqual(ostrel.Broker(stand_in.path).close(), 0)


class Failures(StandInCase):
    def test_each_failure_raises_its_error_within_the_bound(self):
        cases = [
            ("a silent broker", {"start": "silent"}, 0.3, ostrel.NoReplyError),
            ("a refusing broker", {"start": "N"}, 5, ostrel.RefusedError),
            ("a reply of an unknown byte", {"start": "malformed"}, 5, ostrel.MalformedReplyError),
            ("sockets for pipe ends", {"start": "sockets"}, 5, ostrel.BadDescriptorError),
            ("a relay that never ends", {"relay": "hang"}, 0.3, ostrel.TimedOutError),
            ("ends made blocking by the broker, copies kept", {"relay": "blocking"}, 0.3,
             ostrel.TimedOutError),
            ("replies to s and k late past the timeout",
             {"start_delay": 0.95, "kill_delay": 0.95}, 0.1, ostrel.Error),
        ]
        for form in FORMS:
            for name, round_, timeout, expected in cases:
                with self.subTest(form=form, case=name):
                    broker = self.broker(self.stand_in(round_))
                    error, took = self.outcome(form, broker, request_record(), timeout)
                    self.assertIsInstance(error, expected)
                    self.assertIn(error.reason, list(ostrel.Reason))
                    self.assertEqual(error.text, ostrel.Reason(error.reason).text)
                    self.assertLessEqual(took, timeout + KIT_GRACE + MARGIN)

    def test_no_broker_at_a_path_is_an_error(self):
        with self.assertRaises(ostrel.NoBrokerError) as raised:
            ostrel.Broker("/nonexistent/ostrel-starter")
        self.assertEqual(raised.exception.reason, ostrel.Reason.NO_BROKER)

    def test_a_timeout_below_a_millisecond_is_refused_before_any_command(self):
        for form in FORMS:
            for timeout in (0, -1, 0.0, math.nan, -math.inf):
                with self.subTest(form=form, timeout=timeout):
                    stand_in = self.stand_in({})
                    error, _ = self.outcome(form, self.broker(stand_in), request_record(),
                                            timeout)
                    self.assertIsInstance(error, ostrel.BadArgumentError)
                    self.assertIsInstance(error, ValueError)
                    self.assertEqual(stand_in.commands(), b"")

    def test_the_smallest_and_the_largest_timeouts_are_kept(self):
        stand_in = self.stand_in({})
        broker = self.broker(stand_in)
        self.assertEqual(broker.exchange(request_record(), 1e9).exit_status, 0)
        self.assertEqual(broker.exchange(request_record(), math.inf).exit_status, 0)
        error, _ = self.outcome("blocking", broker, request_record(), 0.0001)
        self.assertNotIsInstance(error, ostrel.BadArgumentError, "at least 1 ms")

    def test_a_closed_broker_refuses_exchanges(self):
        stand_in = self.stand_in({})
        broker = ostrel.Broker(stand_in.path)
        broker.close()
        for form in FORMS:
            with self.subTest(form=form):
                error, _ = self.outcome(form, broker, request_record(), 5)
                self.assertIsInstance(error, ostrel.BadArgumentError)
        broker.cancel()  # nothing to cancel, and no handle to touch

    def test_one_exchange_at_a_time_on_a_broker(self):
        stand_in = self.stand_in({"start_delay": 0.3})
        broker = self.broker(stand_in)

        async def both():
            first = asyncio.ensure_future(broker.exchange_async(request_record(), 5))
            await asyncio.sleep(0.05)
            with self.assertRaises(ostrel.BadArgumentError):
                await broker.exchange_async(request_record(), 5)
            with self.assertRaises(ostrel.BadArgumentError):
                broker.exchange(request_record(), 5)
            with self.assertRaises(RuntimeError):
                broker.close()
            return await first

        self.assertEqual(asyncio.run(both()).exit_status, 0)
        self.assertEqual(stand_in.commands(), b"se")


class Cancels(StandInCase):
    def test_cancel_from_another_thread_ends_a_blocking_exchange(self):
        stand_in = self.stand_in({"relay": "hang"}, {})
        broker = self.broker(stand_in)
        ended = []

        def exchange():
            try:
                broker.exchange(request_record(), 30)
            except ostrel.Error as error:
                ended.append((error, time.monotonic()))

        thread = threading.Thread(target=exchange)
        thread.start()
        time.sleep(0.3)
        cancelled_at = time.monotonic()
        broker.cancel()
        thread.join(30)
        error, at = ended[0]
        self.assertIsInstance(error, ostrel.Cancelled)
        self.assertLessEqual(at - cancelled_at, KIT_GRACE + MARGIN)
        self.assertEqual(broker.exchange(request_record(), 5).exit_status, 0,
                         "the broker stays usable")
        self.assertEqual(stand_in.commands(), b"skse")

    def test_cancelling_the_task_kills_the_relay_and_keeps_the_broker(self):
        for cancels in (1, 3):  # a task cancelled again while the exchange is being ended
            with self.subTest(cancels=cancels):
                stand_in = self.stand_in({"relay": "hang", "kill_delay": 0.2}, {})
                broker = self.broker(stand_in)

                async def cancelled_then_next():
                    async with Ticker() as ticker:
                        task = asyncio.ensure_future(
                            broker.exchange_async(request_record(), 30))
                        await asyncio.sleep(0.3)
                        cancelled_at = time.monotonic()
                        for _ in range(cancels):
                            task.cancel()
                            await asyncio.sleep(0.05)
                        with self.assertRaises(asyncio.CancelledError):
                            await task
                        took = time.monotonic() - cancelled_at
                        answer = await broker.exchange_async(request_record(), 5)
                    return took, answer, ticker.longest

                took, answer, held = asyncio.run(cancelled_then_next())
                self.assertLessEqual(took, KIT_GRACE + MARGIN)
                self.assertEqual(answer.exit_status, 0)
                self.assertLessEqual(held, LOOP_HELD_BOUND)
                self.assertEqual(stand_in.commands(), b"skse",
                                 "the relay was killed, then one more exchange")

    def test_broker_cancel_ends_an_async_exchange_with_cancelled(self):
        broker = self.broker(self.stand_in({"relay": "hang"}))

        async def cancelled():
            asyncio.get_running_loop().call_later(0.3, broker.cancel)
            return await ticked(broker.exchange_async(request_record(), 30))

        began = time.monotonic()
        error, held = asyncio.run(cancelled())
        self.assertIsInstance(error, ostrel.Cancelled)
        self.assertLessEqual(time.monotonic() - began, 0.3 + KIT_GRACE + MARGIN)
        self.assertLessEqual(held, LOOP_HELD_BOUND)


class ManyAtOnce(StandInCase):
    def test_twenty_exchanges_over_four_late_brokers_on_one_loop(self):
        stand_ins = [self.stand_in({"start_delay": 0.05, "end_delay": 0.05}) for _ in range(4)]
        brokers = [self.broker(stand_in) for stand_in in stand_ins]
        request = request_record(b"F")
        answers, held = asyncio.run(ticked(exchanged_over(brokers, 20, request, 10)))
        self.assertEqual(len(answers), 20)
        for answer in answers:
            self.assertEqual((answer.body, answer.exit_status), (ANSWER, 0))
        for stand_in in stand_ins:
            self.assertEqual(stand_in.requests(), [request] * 5)
        self.assertLessEqual(held, LOOP_HELD_BOUND)


if __name__ == "__main__":
    unittest.main()
