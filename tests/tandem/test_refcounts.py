"""Nothing that crosses into the adapter is kept: reference counts of arguments and results are the
same before and after many awaited, failed, cancelled and abandoned calls."""
import asyncio
import gc
import sys
import threading

import pytest

from vestry import tandem

from .fakes import SilentClient

ROUNDS = 300


def counts(*objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


class Marker:
    """A result or argument object that is easy to count."""


def test_awaited_calls_keep_no_reference_to_arguments_or_results():
    result, sql, params, rows, columns = Marker(), "SELECT 'leak check'", {"k": Marker()}, [[1]], ["c"]
    adapter = tandem.AsyncClickHouseClient(SilentClient(lambda: result))

    async def main():
        for _ in range(ROUNDS):
            assert await adapter.execute(sql, params) is result
            assert await adapter.insert("t", rows, columns) is None
            await adapter.close()
            await tandem._to_thread(len, rows, **{})

    before = counts(result, sql, params, rows, columns, adapter)
    asyncio.run(main())
    assert counts(result, sql, params, rows, columns, adapter) == before


@pytest.mark.parametrize("method, answer, error", [
    ("execute", lambda: (_ for _ in ()).throw(LookupError("client failed")), LookupError),
    ("query", lambda: (Marker(),), TypeError),
    ("fetch_one", lambda: [1], TypeError),
])
def test_failed_calls_keep_no_reference(method, answer, error):
    sql, params = "SELECT 'failing'", {"k": Marker()}
    adapter = tandem.AsyncClickHouseClient(SilentClient(answer))

    async def main():
        for _ in range(ROUNDS):
            with pytest.raises(error):
                await getattr(adapter, method)(sql, params)

    before = counts(sql, params, adapter)
    asyncio.run(main())
    assert counts(sql, params, adapter) == before


def test_refused_arguments_keep_no_reference():
    sql, params = "SELECT 'refused'", type("P", (dict,), {})()
    adapter = tandem.AsyncClickHouseClient(SilentClient())
    before = counts(sql, params, adapter)
    for _ in range(ROUNDS):
        with pytest.raises(TypeError):
            adapter.execute(sql, params)
    assert counts(sql, params, adapter) == before


def test_cancelled_calls_keep_no_reference():
    result, sql, params = Marker(), "SELECT 'cancelled'", {"k": 1}
    gate = threading.Event()

    def answer():
        gate.wait(30)
        return result

    adapter = tandem.AsyncClickHouseClient(SilentClient(answer))

    async def main():
        loop = asyncio.get_running_loop()
        for _ in range(50):
            tasks = [loop.create_task(adapter.execute(sql, params)) for _ in range(4)]
            await asyncio.sleep(0)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            gate.set()
            await loop.run_in_executor(None, lambda: None)
            gate.clear()
        gate.set()

    before = counts(result, sql, params, adapter)
    asyncio.run(main())  # shuts the default executor down: every started call has ended
    assert counts(result, sql, params, adapter) == before


@pytest.mark.filterwarnings("ignore:coroutine '.*' was never awaited:RuntimeWarning")
def test_dropped_unawaited_coroutines_free_their_arguments():
    sql, params, rows = "SELECT 'dropped'", {"k": 1}, [[1]]
    adapter = tandem.AsyncClickHouseClient(SilentClient())
    before = counts(sql, params, rows, adapter)
    for _ in range(ROUNDS):
        adapter.execute(sql, params)
        adapter.insert("t", rows)
        tandem._to_thread(print, rows, key=params)
        coro = adapter.query(sql, params)
        coro.close()
        coro.close()
    del coro
    assert counts(sql, params, rows, adapter) == before


def test_a_finished_coroutine_lets_go_of_its_arguments_before_it_is_dropped():
    sql, params = "SELECT 'finished'", {"k": 1}
    adapter = tandem.AsyncClickHouseClient(SilentClient())
    before = counts(sql, params, adapter)
    coro = adapter.execute(sql, params)
    assert counts(sql, params, adapter) == [n + 1 for n in before]
    asyncio.run(coro)
    assert counts(sql, params, adapter) == before
