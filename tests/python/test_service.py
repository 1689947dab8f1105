"""Exchanges through the real broker and the signed relay with the stand-in service, in the
namespace that tests/support/with_stand_in_service.sh makes; skipped elsewhere."""

import asyncio
import unittest

import ostrel
from support import LOOP_HELD_BOUND, Ticker, exchanged_over, service_settings

SETTINGS = service_settings()


@unittest.skipIf(SETTINGS is None, "needs the stand-in service (with_stand_in_service.sh)")
class Service(unittest.TestCase):
    def setUp(self):
        self.broker_path, self.request = SETTINGS

    def assertAnswered(self, answer):
        self.assertEqual(answer.status_line, "ostrel-tavrin: answered")
        self.assertEqual(answer.exit_status, ostrel.RELAY_ANSWERED)
        self.assertEqual(len(answer.body), ostrel.ANSWER_SIZE)

    def test_one_blocking_exchange_is_answered(self):
        with ostrel.Broker(self.broker_path) as broker:
            self.assertAnswered(broker.exchange(self.request, 30))

    def test_a_request_of_the_wrong_size_is_refused_before_a_relay_starts(self):
        with ostrel.Broker(self.broker_path) as broker:
            with self.assertRaises(ostrel.BadArgumentError):
                broker.exchange(self.request + b"x", 30)
            # The broker was not asked for a relay: the next exchange is answered.
            self.assertAnswered(broker.exchange(self.request, 30))

    def test_twenty_exchanges_over_four_brokers_on_one_loop(self):
        brokers = [ostrel.Broker(self.broker_path) for _ in range(4)]
        for broker in brokers:
            self.addCleanup(broker.close)

        async def all_exchanged():
            async with Ticker() as ticker:
                answers = await exchanged_over(brokers, 20, self.request, 60)
            return answers, ticker.longest

        answers, held = asyncio.run(all_exchanged())
        self.assertEqual(len(answers), 20)
        for answer in answers:
            self.assertAnswered(answer)
        self.assertEqual(len({answer.body for answer in answers}), 1, "the service's one answer")
        self.assertLessEqual(held, LOOP_HELD_BOUND)


if __name__ == "__main__":
    unittest.main()
