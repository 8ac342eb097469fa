"""vestry.tandem against the executor hand-off alone and against a pure-Python adapter.

    python -m bench tandem

No server is needed: the client's execute() does nothing, so what is measured is the cost of one
``await adapter.execute(sql)`` around it. In one process, with interleaved repetitions:

- floor: ``await loop.run_in_executor(None, client.execute, sql, None)`` written out directly;
- vestry: ``await AsyncClickHouseClient(client).execute(sql)``;
- python: the same adapter as plain ``async def`` code with the same checks and log call.

Medians of the per-call time are reported with the ratios, each the median of the per-round
ratios (goals: vestry/floor <= 1.05, vestry/python < 1). The thread hand-off dominates and varies with the machine's load, so a second
table times the same three on the loop's side only, with the loop's run_in_executor replaced by a
call that runs the function at once and returns a finished future.
"""
from __future__ import annotations

import asyncio
import logging
import statistics
import time
from types import SimpleNamespace

from vestry import tandem

CALLS = 100  # awaited calls per timed batch
ROUNDS = 201  # interleaved repetitions of every variant
LOG_NAME = "vestry.bench.tandem"  # below the root logger's WARNING: debug() is a level check


class NullClient:
    config = SimpleNamespace(log_name=LOG_NAME)

    def execute(self, sql, params):
        return None


# ---- the baseline: the adapter written as straightforward Python ---------------------------------

async def py_to_thread(func, *args, **kwargs):
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, lambda: func(*args, **kwargs))


class PyAsyncClickHouseClient:
    def __init__(self, client):
        self._client = client
        self._logger = logging.getLogger(client.config.log_name)

    async def execute(self, sql, params=None):
        if type(sql) is not str:
            raise TypeError(f"argument 'sql' must be str, not {type(sql).__name__}")
        if params is not None and type(params) is not dict:
            raise TypeError(f"argument 'params' must be dict or None, not {type(params).__name__}")
        self._logger.debug("Async execute request")
        return await py_to_thread(self._client.execute, sql, params)




# ---- timing -------------------------------------------------------------------------------------

def variants(client):
    sql = "SELECT 1"
    adapter = tandem.AsyncClickHouseClient(client)
    py_adapter = PyAsyncClickHouseClient(client)

    async def floor():
        loop = asyncio.get_running_loop()
        for _ in range(CALLS):
            await loop.run_in_executor(None, client.execute, sql, None)

    async def vestry():
        for _ in range(CALLS):
            await adapter.execute(sql)

    async def python():
        for _ in range(CALLS):
            await py_adapter.execute(sql)

    return {"floor": floor, "vestry": vestry, "python": python}


async def measure(runs):
    """Per-call times in µs, one list per variant, one entry per round."""
    samples = {name: [] for name in runs}
    order = list(runs)
    for name in order:  # warm-up: threads started, caches filled
        await runs[name]()
    for round_number in range(ROUNDS):
        # Each round starts with a different variant, so that none always follows the same one.
        shift = round_number % len(order)
        for name in order[shift:] + order[:shift]:
            start = time.perf_counter()
            await runs[name]()
            samples[name].append((time.perf_counter() - start) / CALLS * 1e6)
    return samples


RATIOS = {"vestry / floor": ("vestry", "floor", "<= 1.05x"), "vestry / python": ("vestry", "python", "< 1x")}


def report(title, samples, goals=True):
    """Median time per variant, and each ratio as the median of the per-round ratios: the variants
    of one round ran back to back, so a change in the machine's load between rounds cancels out."""
    print(title)
    for name, values in samples.items():
        print(f"  {name:<8} {statistics.median(values):8.2f} us/call (median)")
    for label, (a, b, goal) in RATIOS.items():
        ratio = statistics.median(x / y for x, y in zip(samples[a], samples[b]))
        print(f"  {label:<16} {ratio:6.3f}x" + (f"   (goal {goal})" if goals else ""))


def run_at_once(executor, func, *args):
    """In place of loop.run_in_executor: runs func on the loop's thread and hands back a finished
    future, so that only the work on the loop's side is timed."""
    future = asyncio.get_running_loop().create_future()
    future.set_result(func(*args))
    return future


async def measure_inline(runs):
    asyncio.get_running_loop().run_in_executor = run_at_once
    return await measure(runs)


def main():
    client = NullClient()
    samples = asyncio.run(measure(variants(client)))
    report(f"await execute() through the default executor ({ROUNDS} rounds of {CALLS} calls)", samples)
    samples = asyncio.run(measure_inline(variants(client)))
    report("the same on the loop's side only: run_in_executor replaced by an inline call", samples, goals=False)


if __name__ == "__main__":
    main()
