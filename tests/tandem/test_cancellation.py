"""Cancelling the awaiting task: the wait stops; a call not yet started never runs; a started one
runs to its end and its outcome is dropped."""
import asyncio
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from vestry import tandem

from .fakes import RecordingClient

ROWS = [[1]]


class GatedClient(RecordingClient):
    """insert() signals that it started, then waits for the gate before it records the call."""

    def __init__(self, outcome=None):
        super().__init__()
        self.started, self.gate, self.finished = threading.Event(), threading.Event(), threading.Event()
        self.outcome = outcome

    def insert(self, *args):
        self.started.set()
        self.gate.wait(30)
        self.calls.append(args)
        self.finished.set()
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


def test_cancelled_before_its_first_step_logs_nothing_and_calls_nothing(client, adapter, debug_records):
    async def main():
        task = asyncio.get_running_loop().create_task(adapter.insert("t", ROWS))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert client.calls == [] and debug_records() == []


def test_a_call_still_queued_for_a_worker_is_never_run(client, adapter, debug_records):
    async def main():
        loop = asyncio.get_running_loop()
        blocker = threading.Event()
        with ThreadPoolExecutor(1) as executor:
            loop.set_default_executor(executor)
            busy = loop.run_in_executor(None, blocker.wait)
            task = loop.create_task(adapter.insert("t", ROWS))
            await asyncio.sleep(0)  # the task has logged and queued its call behind the blocker
            assert [r.msg for r in debug_records()] == ["Async insert request"]
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            blocker.set()
            await busy
            await loop.run_in_executor(None, lambda: None)  # the queue has drained
        assert task.get_coro().cr_await is None

    asyncio.run(main())
    assert client.calls == []


@pytest.mark.parametrize("outcome", [None, 7, ValueError("dropped with the call")])
def test_a_started_call_runs_to_its_end_and_its_outcome_is_dropped(outcome):
    client = GatedClient(outcome)
    adapter = tandem.AsyncClickHouseClient(client)
    errors = []

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, context: errors.append(context))
        task = loop.create_task(adapter.insert("t", ROWS))
        await loop.run_in_executor(None, client.started.wait, 30)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert not client.finished.is_set(), "the wait stopped while the call was still running"
        client.gate.set()
        await loop.run_in_executor(None, client.finished.wait, 30)

    asyncio.run(main())
    assert client.calls == [("t", ROWS, None)]
    assert errors == []


def test_cancellation_reaches_the_code_awaiting_through_both_coroutines():
    client = GatedClient()
    adapter = tandem.AsyncClickHouseClient(client)

    async def caller(log):
        try:
            await adapter.insert("t", ROWS)
        except asyncio.CancelledError as e:
            log.append(e.args)
            raise

    async def main():
        loop = asyncio.get_running_loop()
        log = []
        task = loop.create_task(caller(log))
        await loop.run_in_executor(None, client.started.wait, 30)
        task.cancel("stop now")
        with pytest.raises(asyncio.CancelledError):
            await task
        client.gate.set()
        await loop.run_in_executor(None, client.finished.wait, 30)
        return log

    assert asyncio.run(main()) == [("stop now",)]


def test_cancelling_through_wait_for_leaves_the_started_call_running():
    client = GatedClient()
    adapter = tandem.AsyncClickHouseClient(client)

    async def main():
        loop = asyncio.get_running_loop()
        waiter = loop.create_task(asyncio.wait_for(adapter.insert("t", ROWS), timeout=3600))
        await loop.run_in_executor(None, client.started.wait, 30)
        waiter.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiter
        client.gate.set()
        await loop.run_in_executor(None, client.finished.wait, 30)

    asyncio.run(main())
    assert client.calls == [("t", ROWS, None)]
