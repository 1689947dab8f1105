"""Broker, exchange and exchange_async against stand-in brokers that answer, fall silent,
answer late or lie; both forms. In the asyncio form one reply of every case is seconds
late (SLOW_REPLY), and the loop is never held past its bound meanwhile."""

import asyncio
import math
import threading
import time
import unittest

import ostrel
from stand_in_broker import ANSWER
from support import (KIT_GRACE, LOOP_HELD_BOUND, MARGIN, SLOW_REPLY, StandIn, Ticker,
                     exchanged_over, request_record)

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
        late = {"end_delay": SLOW_REPLY}
        cases = [
            ("answered", late, ostrel.RELAY_ANSWERED),
            ("refused by the relay", {**late, "exit": ostrel.RELAY_REFUSED},
             ostrel.RELAY_REFUSED),
            ("unavailable", {**late, "exit": ostrel.RELAY_UNAVAILABLE},
             ostrel.RELAY_UNAVAILABLE),
            ("every reply late, within the timeout",
             {"start_delay": SLOW_REPLY, "end_delay": SLOW_REPLY}, ostrel.RELAY_ANSWERED),
        ]
        request = request_record(b"M", ostrel.LONG_REQUEST_SIZE)
        for form in FORMS:
            for name, round_, exit_status in cases:
                with self.subTest(form=form, case=name):
                    stand_in = self.stand_in(round_)
                    answer, _ = self.outcome(form, self.broker(stand_in), request, 15)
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
        # Where no reply comes at all, the timeout itself is the slow part: a kit that
        # waited for the broker or the relay would hold the loop until then.
        slow_start = {"start_delay": SLOW_REPLY}
        cases = [
            ("a silent broker", {"start": "silent"}, SLOW_REPLY, ostrel.NoReplyError, b"s"),
            ("a refusing broker", {**slow_start, "start": "N"}, 15, ostrel.RefusedError, b"s"),
            ("a reply of an unknown byte", {**slow_start, "start": "malformed"}, 15,
             ostrel.MalformedReplyError, b"s"),
            ("sockets for pipe ends", {**slow_start, "start": "sockets"}, 15,
             ostrel.BadDescriptorError, b"s"),
            ("a relay that never ends", {"relay": "hang"}, SLOW_REPLY, ostrel.TimedOutError,
             b"sk"),
            ("ends made blocking by the broker, copies kept", {"relay": "blocking"}, SLOW_REPLY,
             ostrel.TimedOutError, b"sk"),
            # "S" comes within the second after the deadline: that relay is killed at once,
            # and the "k"'s reply, later still, is not waited for beyond that same second.
            ("replies to s and k late past the timeout",
             {"relay": "hang", "start_delay": SLOW_REPLY, "kill_delay": SLOW_REPLY},
             SLOW_REPLY - 0.5, ostrel.NoReplyError, b"sk"),
        ]
        for form in FORMS:
            for name, round_, timeout, expected, commands in cases:
                with self.subTest(form=form, case=name):
                    # One exchange answered first: the stand-in is up and reading before the
                    # case's own clock starts.
                    stand_in = self.stand_in({}, round_)
                    broker = self.broker(stand_in)
                    broker.exchange(request_record(), 15)
                    error, took = self.outcome(form, broker, request_record(), timeout)
                    self.assertIs(type(error), expected)
                    self.assertEqual(error.text, ostrel.Reason(error.reason).text)
                    self.assertLessEqual(took, timeout + KIT_GRACE + MARGIN)
                    self.assertEqual(stand_in.commands(), b"se" + commands)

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
            with self.assertRaises(ostrel.BusyError):
                await broker.exchange_async(request_record(), 5)
            with self.assertRaises(ostrel.BusyError):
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
                # The kill's reply comes after the cancelled call has returned: the next
                # exchange takes it first, on the same loop.
                stand_in = self.stand_in({"relay": "hang", "kill_delay": SLOW_REPLY}, {})
                broker = self.broker(stand_in)

                async def cancelled_then_next():
                    async with Ticker() as ticker:
                        task = asyncio.ensure_future(
                            broker.exchange_async(request_record(), 30))
                        await asyncio.sleep(SLOW_REPLY)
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
            asyncio.get_running_loop().call_later(SLOW_REPLY, broker.cancel)
            return await ticked(broker.exchange_async(request_record(), 30))

        began = time.monotonic()
        error, held = asyncio.run(cancelled())
        self.assertIsInstance(error, ostrel.Cancelled)
        self.assertLessEqual(time.monotonic() - began, SLOW_REPLY + KIT_GRACE + MARGIN)
        self.assertLessEqual(held, LOOP_HELD_BOUND)


class ManyAtOnce(StandInCase):
    def test_twenty_exchanges_over_four_late_brokers_on_one_loop(self):
        quick = {"start_delay": 0.05, "end_delay": 0.05}
        stand_ins = [self.stand_in({"start_delay": SLOW_REPLY}, quick)]
        stand_ins += [self.stand_in(quick) for _ in range(3)]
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
