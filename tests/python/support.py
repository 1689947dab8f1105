"""Shared by the package's tests: stand-in brokers in scratch directories, a ticker that
measures how long the asyncio loop was held, and the stand-in service's settings."""

import asyncio
import contextlib
import os
import tempfile
import time

from stand_in_broker import stand_in_broker_at

# The kit's event-loop form promises never to block. In every case that watches the loop,
# one reply of the stand-in broker (or the relay's end) comes SLOW_REPLY seconds late: a kit
# that waited for it in any call would hold the loop that long. The bound sits well below
# that and far above what a loaded machine's scheduling adds to a turn (under a second), so
# that it fails on blocking and never on load.
SLOW_REPLY = 2.0
LOOP_HELD_BOUND = 1.5
TICK = 0.010
# The kit returns within the timeout plus one second; the margin is the machine's.
KIT_GRACE = 1.0
MARGIN = 0.5


class StandIn:
    """A stand-in broker playing `rounds` (see stand_in_broker), and what it logged."""

    def __init__(self, rounds):
        self._directory = tempfile.TemporaryDirectory(prefix="ostrel-stand-in-")
        self.log_path = os.path.join(self._directory.name, "log")
        open(self.log_path, "wb").close()
        self.path = stand_in_broker_at(self._directory.name, rounds, self.log_path)

    def log(self):
        with open(self.log_path, "rb") as log:
            return log.read()

    def _logged(self, kind):
        prefix = kind + b" "
        return [bytes.fromhex(line[len(prefix):].decode())
                for line in self.log().split(b"\n") if line.startswith(prefix)]

    def commands(self):
        """The command bytes received so far, in order."""
        return b"".join(self._logged(b"command"))

    def requests(self):
        """The requests the relay played here read, in order."""
        return self._logged(b"request")

    def cleanup(self):
        self._directory.cleanup()


class Ticker:
    """Ticks every TICK seconds on the running loop; `longest` is the longest gap seen
    between two ticks, which is how long any turn of the loop held it, plus one tick."""

    def __init__(self):
        self.longest = 0.0
        self._task = None

    async def __aenter__(self):
        self._task = asyncio.ensure_future(self._ticking())
        await asyncio.sleep(0)
        return self

    async def __aexit__(self, *unused):
        self._task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self._task

    async def _ticking(self):
        last = time.monotonic()
        while True:
            await asyncio.sleep(TICK)
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now


def request_record(kind=b"C", size=133):
    """A request record: the lead byte, the kind, and opaque bytes to the size."""
    return bytes([0x01]) + kind + bytes((i * 7) % 256 for i in range(size - 2))


def service_settings():
    """The real broker and a request file, when the tests run beside the stand-in service;
    None otherwise."""
    broker = os.environ.get("OSTREL_TEST_BROKER")
    request = os.environ.get("OSTREL_TEST_REQUEST")
    if not broker or not request:
        return None
    with open(request, "rb") as file:
        return broker, file.read()


async def exchanged_over(brokers, count, request, timeout):
    """`count` exchanges at once over `brokers`, each broker taking its share one after
    another (a broker runs one exchange at a time); every answer, or the first failure."""
    async def share(broker, exchanges):
        return [await broker.exchange_async(request, timeout) for _ in range(exchanges)]
    counts = [count // len(brokers) + (i < count % len(brokers)) for i in range(len(brokers))]
    shares = await asyncio.gather(*(share(broker, exchanges)
                                    for broker, exchanges in zip(brokers, counts)))
    return [answer for answers in shares for answer in answers]
