"""aiter_rows and aiter_blocks: the rows of iter_rows for `async for`, read on worker threads so that the
event loop goes on while a block is awaited; ended by aclose(), `async with`, a cancelled reader or the
pool's acquire_async block."""
import asyncio

import pytest

from vestry import pool
from vestry.client import ClickHouseClient, ClickHouseError
from vestry.tandem import AsyncClickHouseClient

from .test_streams import is_idle, marker, running, wait_until_stopped

# The current engine's front answers once a statement has ended, one statement at a time: it can
# show neither rows streamed while a statement runs nor a statement its client stopped. Streams
# against it are covered by test_stream_basics.py.
pytestmark = pytest.mark.old_server_only("needs rows streamed while the statement runs, and a statement stopped by its client")

SQL = "SELECT number, toString(number), range(toUInt32(number % 3)) FROM numbers(150000)"


async def first(stream):
    return await anext(stream)


async def wait_until_idle(client, deadline=30.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + deadline
    while not is_idle(client):
        assert loop.time() < end, "the client stayed busy"
        await asyncio.sleep(0.02)


@pytest.mark.parametrize("method", ["aiter_rows", "aiter_blocks"])
def test_the_rows_are_those_of_execute(client, method):
    async def read():
        return [item async for item in getattr(client, method)(SQL)]

    got = asyncio.run(read())
    if method == "aiter_blocks":
        assert all(type(b) is list and b for b in got)
        got = [row for b in got for row in b]
    assert got == client.execute(SQL)
    assert is_idle(client)


def test_making_the_stream_sends_nothing(clickhouse_server, client):
    mark = marker()
    stream = client.aiter_rows(f"SELECT '{mark}'")
    assert is_idle(client) and not running(clickhouse_server, mark)
    assert asyncio.run(first(stream)) == (mark,)


def test_the_loop_goes_on_while_a_block_is_awaited(client):
    async def run():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        task = asyncio.create_task(ticker())
        await asyncio.sleep(0)
        before = ticks
        # The server sends nothing for a second.
        first = await anext(client.aiter_rows("SELECT sleep(1), 7"))
        during = ticks - before
        task.cancel()
        return first, during

    first, during = asyncio.run(run())
    assert first == (0, 7)
    assert during >= 2


def test_an_error_after_the_first_blocks_comes_after_the_rows_before_it(client):
    async def read(got):
        async for row in client.aiter_rows("SELECT number, throwIf(number = 3000000) FROM numbers(10000000)"):
            got.append(row[0])

    got = []
    with pytest.raises(ClickHouseError) as info:
        asyncio.run(read(got))
    assert info.value.code == 395
    assert got and got == list(range(len(got)))
    assert is_idle(client)


def test_an_error_before_the_first_rows_is_raised_by_the_first_step(client):
    with pytest.raises(ClickHouseError) as info:
        asyncio.run(first(client.aiter_rows("SELECT no_such_column")))
    assert info.value.code == 47
    assert is_idle(client)


async def end_by_aclose(stream):
    await anext(stream)
    await stream.aclose()


async def end_by_async_with(stream):
    async with stream as rows:
        await anext(rows)


@pytest.mark.parametrize("end", [end_by_aclose, end_by_async_with], ids=["aclose", "async with"])
def test_ending_early_frees_the_client_and_stops_the_statement(clickhouse_server, client, end):
    mark = marker()

    async def run():
        stream = client.aiter_rows(f"SELECT number, '{mark}' FROM system.numbers")
        await end(stream)
        assert is_idle(client)
        with pytest.raises(StopAsyncIteration):
            await anext(stream)

    asyncio.run(run())
    wait_until_stopped(clickhouse_server, mark)
    assert client.execute("SELECT 1") == [(1,)]


def test_a_cancelled_reader_ends_the_stream(client):
    async def run():
        # Small slow blocks (the server holds them until about 1 MiB or the end is there): the reader
        # is waiting on a worker's read when it is cancelled.
        stream = client.aiter_rows("SELECT sleepEachRow(0.01), number FROM numbers(300) SETTINGS max_block_size = 10")

        async def reader():
            async for _ in stream:
                pass

        task = asyncio.create_task(reader())
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await wait_until_idle(client)
        with pytest.raises(RuntimeError, match="cancelled"):
            await anext(stream)

    asyncio.run(run())
    assert client.execute("SELECT 1") == [(1,)]


def test_the_client_is_busy_while_an_async_stream_is_open(client):
    async def run():
        stream = client.aiter_rows("SELECT number FROM numbers(1000000)")
        await anext(stream)
        # On the loop's own thread an operation would freeze the loop: it raises instead.
        with pytest.raises(RuntimeError, match="stream of the same client is open on this thread"):
            client.execute("SELECT 1")
        # Through the adapter it runs on a worker thread, and waits for the stream to end.
        waiting = asyncio.create_task(AsyncClickHouseClient(client).execute("SELECT 2"))
        await asyncio.sleep(0.3)
        assert not waiting.done()
        await stream.aclose()
        assert await waiting == [(2,)]

    asyncio.run(run())


def test_a_stream_left_open_in_an_acquire_async_block_ends_with_the_block(clickhouse_server):
    clickhouse_server.query("CREATE DATABASE IF NOT EXISTS stream_async_pool")
    manager = pool.ClickHousePoolManager(clickhouse_server.config(), {"stream_async_pool": 1}, max_overflow=0)
    mark = marker()

    async def run():
        with manager.acquire_async("stream_async_pool") as wrapper:
            stream = wrapper._client.aiter_rows(f"SELECT number, '{mark}' FROM system.numbers")
            await anext(stream)
        client = wrapper._client
        await wait_until_idle(client)
        # The rows already read are given out; the next block is not.
        with pytest.raises(RuntimeError, match="acquire\\(\\) block"):
            async for _ in stream:
                pass
        return client

    try:
        client = asyncio.run(run())
        assert isinstance(client, ClickHouseClient) and client.execute("SELECT 1") == [(1,)]
        wait_until_stopped(clickhouse_server, mark)
    finally:
        manager.close_all()
