#!/usr/bin/env python3
"""A host on asyncio: EXCHANGES exchanges at once over BROKERS brokers (20 over 4 unless
given), on one loop and without a thread, each broker taking its share one exchange after
another. A 10 ms ticker stands for the host's other work and reports the longest the loop
was held, which stays short because the kit never blocks it.

    asyncio_host.py REQUEST_FILE [--broker PATH] [--exchanges N] [--brokers N]

Exits 0 when every exchange was answered, else 1.
"""

import argparse
import asyncio
import sys
import time

import ostrel

TICK = 0.010


async def ticking(longest):
    last = time.monotonic()
    while True:
        await asyncio.sleep(TICK)
        now = time.monotonic()
        longest[0] = max(longest[0], now - last)
        last = now


async def share(broker, exchanges, request):
    answered = 0
    for _ in range(exchanges):
        try:
            answer = await broker.exchange_async(request, timeout=60)
        except ostrel.Error as error:
            print(f"asyncio_host: {error}", file=sys.stderr)
            continue
        if answer.exit_status == ostrel.RELAY_ANSWERED and len(answer.body) == ostrel.ANSWER_SIZE:
            answered += 1
        else:
            print(f"asyncio_host: {answer.status_line}", file=sys.stderr)
    return answered


async def main(arguments):
    with open(arguments.request, "rb") as file:
        request = file.read()
    brokers = [ostrel.Broker(arguments.broker) for _ in range(arguments.brokers)]
    longest = [0.0]
    ticker = asyncio.ensure_future(ticking(longest))
    try:
        counts = [arguments.exchanges // len(brokers) + (i < arguments.exchanges % len(brokers))
                  for i in range(len(brokers))]
        answered = sum(await asyncio.gather(*(share(broker, count, request)
                                              for broker, count in zip(brokers, counts))))
    finally:
        ticker.cancel()
        for broker in brokers:
            broker.close()
    print(f"{answered} of {arguments.exchanges} answered over {len(brokers)} brokers; "
          f"longest turn {longest[0] * 1000:.0f} ms")
    return 0 if answered == arguments.exchanges else 1


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Exchanges at once on one asyncio loop.")
    parser.add_argument("request", help="the request record's file")
    parser.add_argument("--broker", help="the broker to start (default: the installed one)")
    parser.add_argument("--exchanges", type=int, default=20)
    parser.add_argument("--brokers", type=int, default=4)
    sys.exit(asyncio.run(main(parser.parse_args())))
