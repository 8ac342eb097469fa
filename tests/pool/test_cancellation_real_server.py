"""Leaving acquire_async after a cancelled query never stalls the event loop: the temporary client is
closed at once while the query finishes on its executor thread."""
import asyncio

import pytest

from vestry import pool

from .conftest import LOG_NAME

SLOW = "SELECT sleep(3)"


@pytest.fixture(scope="module")
def server(clickhouse_server):
    clickhouse_server.query("CREATE DATABASE IF NOT EXISTS pool_cancel")
    return clickhouse_server


async def longest_stall(body):
    """Runs `body()` while a ticker measures the longest time the loop did not get to it."""
    loop = asyncio.get_running_loop()
    gaps, running = [], True

    async def ticker():
        last = loop.time()
        while running:
            await asyncio.sleep(0.02)
            now = loop.time()
            gaps.append(now - last)
            last = now

    tick = asyncio.create_task(ticker())
    await body()
    running = False
    await tick
    return max(gaps)


def overflow_manager(server):
    m = pool.ClickHousePoolManager(server.config(log_name=LOG_NAME), {"pool_cancel": 1}, max_overflow=2)
    m._pools["pool_cancel"].clients[0]._lock.acquire()  # the permanent client is busy: overflow next
    return m


def on_demand_manager(server):
    return pool.ClickHousePoolManager(server.config(log_name=LOG_NAME), {}, allow_on_demand=True)


async def wait_for_times_out(m):
    with m.acquire_async("pool_cancel") as db:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(db.execute(SLOW), 0.5)


async def task_is_cancelled(m):
    async def use():
        with m.acquire_async("pool_cancel") as db:
            await db.execute(SLOW)

    task = asyncio.create_task(use())
    await asyncio.sleep(0.5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("make", [overflow_manager, on_demand_manager], ids=["overflow", "on demand"])
@pytest.mark.parametrize("body", [wait_for_times_out, task_is_cancelled], ids=["wait_for", "cancel"])
def test_leaving_after_a_cancellation_does_not_block_the_loop(server, make, body):
    m = make(server)
    try:
        stall = asyncio.run(longest_stall(lambda: body(m)))
        assert stall < 1.0  # the query runs 3 s; a close() that waited for it stalled the loop 2.5 s
        if make is overflow_manager:
            assert m.pool_status("pool_cancel")["overflow_active"] == 0
    finally:
        if make is overflow_manager:
            m._pools["pool_cancel"].clients[0]._lock.release()
        m.close_all()
