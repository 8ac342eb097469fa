"""The coroutine objects against CPython's own: driven step by step with send/throw/close/__next__,
an adapter method's coroutine must act exactly as `async def f(): return await x` does, whatever
the awaited object answers."""
import asyncio
import collections.abc
import gc
import inspect
import threading
import weakref

import pytest

from vestry import tandem

from .fakes import RecordingClient

# Scripts that end before the first step leave coroutines unawaited, as they should.
pytestmark = pytest.mark.filterwarnings("ignore:coroutine '.*' was never awaited:RuntimeWarning")


class Probe:
    """An awaitable whose iterator logs everything that reaches it."""

    def __init__(self, kind, log):
        self.kind, self.log, self.target = kind, log, None

    def __await__(self):
        return getattr(self, self.kind)()

    def generator(self):
        log = self.log
        try:
            log.append(("sent", (yield "first")))
            log.append(("sent", (yield "second")))
            return "done"
        except KeyError as e:
            log.append(("caught", e))
            log.append(("sent", (yield "after-catch")))
            return "recovered"
        except ArithmeticError as e:
            log.append(("swallowed", e))
            return "swallowed"
        except StopIteration:
            log.append("stop-iteration")
            raise
        finally:
            log.append("finally")

    def closing_fails(self):
        try:
            yield "first"
        finally:
            raise OSError("inner close failed")

    def reentrant(self):
        try:
            self.target.send(None)
        except BaseException as e:
            self.log.append(("reentry", type(e), str(e)))
        yield "first"
        return "done"

    def plain(self):
        return PlainIterator(self.log)

    def returns_at_once(self):
        return iter(())


class PlainIterator:
    """An iterator with neither send, throw nor close."""

    def __init__(self, log):
        self.log, self.items = log, ["first", "second"]

    def __iter__(self):
        return self

    def __next__(self):
        self.log.append("next")
        if self.items:
            return self.items.pop(0)
        raise StopIteration("plain-done")


async def awaiting(awaitable):
    return await awaitable


def reference_chain(probe, depth):
    coro = probe
    for _ in range(depth):
        coro = awaiting(coro)
    return coro.__await__()


def adapter_chain(probe, depth, monkeypatch):
    """`depth` adapter coroutines, each awaiting the next, the last awaiting the probe."""
    adapters = [tandem.AsyncClickHouseClient(RecordingClient()) for _ in range(depth)]
    pending = []
    monkeypatch.setattr(tandem, "_to_thread", lambda func, *args: pending.pop(0))
    pending.extend(a.execute("S") for a in adapters[1:])
    pending.append(probe)
    return adapters[0].execute("S")


def drive(target, steps):
    outcomes = []
    for name, *make in steps:
        args = make[0]() if make else ()
        try:
            if name == "next":
                value = next(target)
            else:
                value = getattr(target, name)(*args)
            outcomes.append(("value", value))
        except StopIteration as e:
            outcomes.append(("return", e.value))
        except BaseException as e:
            thrown = args[0] if args and isinstance(args[0], BaseException) else None
            cause = type(e.__cause__) if e.__cause__ is not None else None
            outcomes.append(("raise", type(e), str(e), e is thrown, cause))
    return outcomes


SEND = ("send", lambda: (None,))


def send(value):
    return ("send", lambda: (value,))


def throw(*args):
    return ("throw", lambda: args)


def throw_new(factory):
    return ("throw", lambda: (factory(),))


CLOSE = ("close",)
NEXT = ("next",)

SCRIPTS = [
    ("generator", [SEND, send(1), send(2)]),
    ("generator", [NEXT, NEXT, NEXT, NEXT]),
    ("generator", [SEND, send(1), send(2), SEND, CLOSE]),
    ("generator", [send(1)]),
    ("generator", [send(1), SEND, CLOSE]),
    ("generator", [SEND, throw_new(lambda: KeyError("k")), send("x")]),
    ("generator", [SEND, throw(KeyError), CLOSE]),
    ("generator", [SEND, throw(KeyError, KeyError("k"), None), send(3)]),
    ("generator", [SEND, throw_new(lambda: ZeroDivisionError("z"))]),
    ("generator", [SEND, throw_new(lambda: ValueError("v")), SEND]),
    ("generator", [SEND, throw_new(lambda: StopIteration("s"))]),
    ("generator", [SEND, throw_new(asyncio.CancelledError)]),
    ("generator", [SEND, CLOSE, SEND]),
    ("generator", [SEND, CLOSE, CLOSE, throw_new(lambda: ValueError("after"))]),
    ("generator", [SEND, throw(GeneratorExit), SEND]),
    ("generator", [SEND, throw_new(lambda: GeneratorExit("bye"))]),
    ("generator", [throw_new(lambda: ValueError("early")), SEND]),
    ("generator", [throw_new(lambda: StopIteration("early"))]),
    ("generator", [CLOSE, SEND]),
    ("generator", [SEND, throw(ValueError, "v", 5), SEND]),
    ("generator", [SEND, throw(ValueError("v"), "extra"), SEND]),
    ("generator", [SEND, throw(1), SEND]),
    ("generator", [throw(1), SEND]),
    ("generator", [SEND, ("throw", lambda: ()), SEND]),
    ("closing_fails", [SEND, CLOSE, SEND]),
    ("closing_fails", [SEND, throw(GeneratorExit)]),
    ("reentrant", [SEND, SEND]),
    ("plain", [SEND, NEXT, NEXT]),
    ("plain", [SEND, send(1)]),
    ("plain", [SEND, throw_new(lambda: KeyError("k")), SEND]),
    ("plain", [SEND, CLOSE, SEND]),
    ("returns_at_once", [SEND, SEND]),
]


@pytest.mark.parametrize("depth", [1, 2])
@pytest.mark.parametrize("kind, steps", SCRIPTS)
def test_steps_act_as_an_async_def_awaiting_the_same_object(kind, steps, depth, monkeypatch):
    expected_log, actual_log = [], []
    expected_probe, actual_probe = Probe(kind, expected_log), Probe(kind, actual_log)
    expected_probe.target = reference_chain(expected_probe, depth)
    actual_probe.target = adapter_chain(actual_probe, depth, monkeypatch)
    expected = drive(expected_probe.target, steps)
    actual = drive(actual_probe.target, steps)
    assert actual == expected
    assert [_describe(e) for e in actual_log] == [_describe(e) for e in expected_log]
    # Scripts may stop while suspended; the chains hold cycles through the probes.
    expected_probe.target.close()
    actual_probe.target.close()


def _describe(entry):
    if isinstance(entry, tuple):
        return tuple(type(x) if isinstance(x, BaseException) else x for x in entry)
    return entry


def test_awaitable_iterator_errors_match_the_interpreters(monkeypatch):
    class NotAwaitable:
        pass

    class BadAwait:
        def __await__(self):
            return 42

    class CoroAwait:
        def __await__(self):
            return awaiting(None)

    for obj in (NotAwaitable(), BadAwait()):
        monkeypatch.setattr(tandem, "_to_thread", lambda func, *args: obj)
        expected = drive(awaiting(obj).__await__(), [SEND])
        assert drive(tandem.AsyncClickHouseClient(RecordingClient()).execute("S"), [SEND]) == expected
    inner = awaiting(None)
    monkeypatch.setattr(tandem, "_to_thread", lambda func, *args: CoroAwait())
    with pytest.raises(TypeError, match=r"__await__\(\) returned a coroutine"):
        tandem.AsyncClickHouseClient(RecordingClient()).execute("S").send(None)
    inner.close()


def test_awaiting_a_coroutine_already_being_awaited_is_refused(monkeypatch):
    async def inner():
        await asyncio.sleep(0)

    busy = inner()
    busy.send(None)
    monkeypatch.setattr(tandem, "_to_thread", lambda func, *args: busy)
    coro = tandem.AsyncClickHouseClient(RecordingClient()).execute("S")
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        coro.send(None)
    busy.close()


def test_asyncio_and_the_abcs_accept_the_coroutines(adapter):
    for coro in (adapter.execute("S"), tandem._to_thread(print)):
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine) and inspect.isawaitable(coro)
        assert coro.__await__() is coro
        assert coro.cr_await is None and coro.cr_running is False
        coro.close()


def test_names_and_repr_are_those_of_the_coroutine_function(adapter):
    coro = adapter.fetch_one("S")
    assert (coro.__name__, coro.__qualname__) == ("fetch_one", "AsyncClickHouseClient.fetch_one")
    assert repr(coro).startswith("<coroutine object AsyncClickHouseClient.fetch_one at 0x")
    coro.close()
    assert tandem._to_thread(print).__qualname__ == "_to_thread"


def test_runs_as_a_task_and_shows_what_it_awaits(client, adapter):
    async def main():
        task = asyncio.get_running_loop().create_task(adapter.execute("S"))
        await asyncio.sleep(0)
        awaited = task.get_coro().cr_await
        assert type(awaited).__name__ == "coroutine" and awaited.__qualname__ == "_to_thread"
        assert isinstance(awaited.cr_await, collections.abc.Iterator)
        assert "AsyncClickHouseClient.execute()" in repr(task)
        return await task

    client.results["execute"] = "value"
    assert asyncio.run(main()) == "value"


def test_a_dropped_suspended_coroutine_closes_what_it_awaits(monkeypatch):
    log = []
    monkeypatch.setattr(tandem, "_to_thread", lambda func, *args: Probe("generator", log))
    coro = tandem.AsyncClickHouseClient(RecordingClient()).execute("S")
    assert coro.send(None) == "first"
    del coro
    gc.collect()
    assert log == ["finally"]


def test_an_unawaited_coroutine_in_a_reference_cycle_is_collected(adapter):
    class Rows:
        pass

    rows = Rows()
    rows.coro = adapter.insert("t", rows)
    alive = weakref.ref(rows)
    del rows
    with pytest.warns(RuntimeWarning, match="never awaited"):
        gc.collect()
    assert alive() is None


@pytest.mark.parametrize("task_class", [asyncio.tasks._CTask, asyncio.tasks._PyTask], ids=["c-task", "python-task"])
def test_both_task_implementations_drive_it_and_cancel_it(client, task_class):
    # The C Task sends through the am_send slot, the Python one through send() and throw().
    client.results["query"] = [{"n": 1}]
    adapter = tandem.AsyncClickHouseClient(client)
    gate = threading.Event()

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_task_factory(lambda loop, coro, **kw: task_class(coro, loop=loop, **kw))
        assert await loop.create_task(adapter.query("S")) == [{"n": 1}]
        blocked = loop.create_task(tandem._to_thread(gate.wait, 30))
        await asyncio.sleep(0)
        blocked.cancel()
        with pytest.raises(asyncio.CancelledError):
            await blocked
        gate.set()
        return type(blocked)

    assert asyncio.run(main()) is task_class
