"""What an awaited adapter call does: forwarding, checks, logging, results and errors."""
import asyncio
import logging
import threading

import pytest

from vestry import tandem

from .fakes import RecordingClient

ROWS = [[1, "a"], [2, "b"]]

# (call on the adapter, the client method reached, the positional arguments it receives)
FORWARDING = [
    (lambda a: a.execute("S"), "execute", ("S", None)),
    (lambda a: a.execute("S", {"k": 1}), "execute", ("S", {"k": 1})),
    (lambda a: a.execute(params={"k": 1}, sql="S"), "execute", ("S", {"k": 1})),
    (lambda a: a.query("S"), "query", ("S", None)),
    (lambda a: a.query(sql="S", params=None), "query", ("S", None)),
    (lambda a: a.fetch_one("S", {}), "fetch_one", ("S", {})),
    (lambda a: a.fetch_all("S"), "fetch_all", ("S", None)),
    (lambda a: a.insert("t", ROWS), "insert", ("t", ROWS, None)),
    (lambda a: a.insert("t", ROWS, ["x", "y"]), "insert", ("t", ROWS, ["x", "y"])),
    (lambda a: a.insert(columns=("x",), rows=ROWS, table="t"), "insert", ("t", ROWS, ("x",))),
    (lambda a: a.close(), "close", ()),
]


@pytest.mark.parametrize("call, method, args", FORWARDING)
def test_each_call_reaches_the_client_positionally_on_a_worker_thread(client, adapter, call, method, args):
    asyncio.run(call(adapter))
    [seen] = client.calls
    assert (seen.name, seen.args, seen.kwargs) == (method, args, {})
    assert seen.thread is not threading.main_thread()


def test_arguments_are_passed_on_as_the_same_objects(client, adapter):
    params, rows, columns = {"k": 1}, (r for r in ROWS), ["x", "y"]
    asyncio.run(adapter.execute("S", params))
    asyncio.run(adapter.insert("t", rows, columns))
    assert client.calls[0].args[1] is params
    assert client.calls[1].args[1] is rows and client.calls[1].args[2] is columns
    assert next(rows) == ROWS[0], "the generator reached the client unconsumed"


RESULT = object()

# (method, what the client returns, what the await yields, or the TypeError message)
RESULTS = [
    ("execute", RESULT, RESULT),
    ("execute", None, None),
    ("execute", (1, 2), (1, 2)),
    ("query", [{"a": 1}], [{"a": 1}]),
    ("query", None, None),
    ("query", ({"a": 1},), "Expected list, got tuple"),
    ("query", type("Rows", (list,), {})(), "Expected list, got Rows"),
    ("fetch_all", [], []),
    ("fetch_all", None, None),
    ("fetch_all", {}, "Expected list, got dict"),
    ("fetch_one", {"a": 1}, {"a": 1}),
    ("fetch_one", None, None),
    ("fetch_one", [{"a": 1}], "Expected dict, got list"),
    ("fetch_one", type("Row", (dict,), {})(), "Expected dict, got Row"),
    ("fetch_one", type("L" * 300, (), {})(), "Expected dict, got " + "L" * 200),
    ("insert", 5, None),
    ("close", "closed", None),
]


@pytest.mark.parametrize("method, returned, expected", RESULTS)
def test_results_pass_through_checked_by_method(method, returned, expected):
    client = RecordingClient(**{method: returned})
    adapter = tandem.AsyncClickHouseClient(client)
    args = {"insert": ("t", ROWS), "close": ()}.get(method, ("S",))
    call = getattr(adapter, method)(*args)
    if isinstance(expected, str) and expected.startswith("Expected"):
        with pytest.raises(TypeError) as failure:
            asyncio.run(call)
        assert str(failure.value) == expected
        assert len(client.calls) == 1, "the client call had completed before the check"
    elif isinstance(expected, (list, dict)):
        assert asyncio.run(call) == expected
    else:
        assert asyncio.run(call) is expected


def test_results_come_back_as_the_client_returned_them():
    rows, row = [{"a": 1}], {"a": 1}
    adapter = tandem.AsyncClickHouseClient(RecordingClient(query=rows, fetch_all=rows, fetch_one=row))
    assert asyncio.run(adapter.query("S")) is rows
    assert asyncio.run(adapter.fetch_all("S")) is rows
    assert asyncio.run(adapter.fetch_one("S")) is row


class StrSub(str):
    pass


# (call, message of the TypeError raised by the call itself)
REFUSED = [
    (lambda a: a.execute(None), "argument 'sql' must be str, not NoneType"),
    (lambda a: a.execute(b"S"), "argument 'sql' must be str, not bytes"),
    (lambda a: a.query(StrSub("S")), "argument 'sql' must be str, not StrSub"),
    (lambda a: a.fetch_one(1), "argument 'sql' must be str, not int"),
    (lambda a: a.fetch_all("S", type("Params", (dict,), {})()), "argument 'params' must be dict or None, not Params"),
    (lambda a: a.execute("S", []), "argument 'params' must be dict or None, not list"),
    (lambda a: a.query("S", params=()), "argument 'params' must be dict or None, not tuple"),
    (lambda a: a.insert(None, ROWS), "argument 'table' must be str, not NoneType"),
    (lambda a: a.insert(StrSub("t"), ROWS), "argument 'table' must be str, not StrSub"),
]


@pytest.mark.parametrize("call, message", REFUSED)
def test_bad_arguments_are_refused_at_the_call(client, adapter, debug_records, call, message):
    with pytest.raises(TypeError) as failure:
        call(adapter)
    assert str(failure.value) == message
    assert client.calls == [] and debug_records() == []


UNCHECKED = [
    lambda a: a.insert("t", None, 1),
    lambda a: a.insert("t", "not rows", {"x": 1}),
    lambda a: a.insert("t", object()),
]


@pytest.mark.parametrize("call", UNCHECKED)
def test_rows_and_columns_are_not_checked(client, adapter, call):
    asyncio.run(call(adapter))
    assert len(client.calls) == 1


CALLS = [
    ("execute", ("S",), "Async execute request"),
    ("query", ("S", {"secret": "p"}), "Async query request"),
    ("fetch_one", ("S",), "Async fetch_one request"),
    ("fetch_all", ("S",), "Async fetch_all request"),
    ("insert", ("t", ROWS, ["c"]), "Async insert request"),
    ("close", (), "Async close request"),
]


@pytest.mark.parametrize("method, args, message", CALLS)
def test_each_awaited_call_logs_one_fixed_debug_line(adapter, debug_records, method, args, message):
    asyncio.run(getattr(adapter, method)(*args))
    [record] = debug_records()
    assert (record.levelno, record.msg, record.args) == (logging.DEBUG, message, ())
    assert record.getMessage() == message


@pytest.mark.parametrize("method, args, message", CALLS)
def test_a_coroutine_never_awaited_logs_nothing_and_calls_nothing(client, adapter, debug_records, method, args, message):
    with pytest.warns(RuntimeWarning, match=f"coroutine 'AsyncClickHouseClient.{method}' was never awaited"):
        getattr(adapter, method)(*args)
        import gc

        gc.collect()
    assert client.calls == [] and debug_records() == []


def test_the_logger_is_the_one_named_by_the_clients_log_name_fetched_once():
    a = tandem.AsyncClickHouseClient(RecordingClient("vestry.tests.shared"))
    b = tandem.AsyncClickHouseClient(RecordingClient("vestry.tests.shared"))
    assert a._logger is b._logger is logging.getLogger("vestry.tests.shared")
    a._client.config.log_name = "vestry.tests.other"
    asyncio.run(a.execute("S"))
    assert a._logger is logging.getLogger("vestry.tests.shared")


def test_constructor_keeps_the_very_client_and_accepts_it_by_keyword():
    client = RecordingClient()
    assert tandem.AsyncClickHouseClient(client=client)._client is client
    assert vars(tandem.AsyncClickHouseClient(client)) == {"_client": client, "_logger": logging.getLogger(client.config.log_name)}


@pytest.mark.parametrize("client", [object(), type("C", (), {"config": object()})()])
def test_constructor_raises_attribute_error_without_config_log_name(client):
    with pytest.raises(AttributeError):
        tandem.AsyncClickHouseClient(client)


def test_client_errors_arrive_unchanged_after_the_debug_line(debug_records):
    error = LookupError("from the client")
    adapter = tandem.AsyncClickHouseClient(RecordingClient(query=error))
    with pytest.raises(LookupError) as failure:
        asyncio.run(adapter.query("S"))
    assert failure.value is error
    assert [r.msg for r in debug_records()] == ["Async query request"]


def test_a_missing_client_method_raises_attribute_error_after_the_debug_line(debug_records):
    class Partial:
        config = RecordingClient().config

    adapter = tandem.AsyncClickHouseClient(Partial())
    with pytest.raises(AttributeError, match="fetch_all"):
        asyncio.run(adapter.fetch_all("S"))
    assert [r.msg for r in debug_records()] == ["Async fetch_all request"]


def test_calls_after_close_are_still_logged_and_forwarded(client, adapter, debug_records):
    async def main():
        await adapter.close()
        await adapter.query("S")

    asyncio.run(main())
    assert [c.name for c in client.calls] == ["close", "query"]
    assert [r.msg for r in debug_records()] == ["Async close request", "Async query request"]


def test_driven_outside_a_running_loop_raises_after_the_debug_line(client, adapter, debug_records):
    coro = adapter.execute("S")
    with pytest.raises(RuntimeError, match="no running event loop"):
        coro.send(None)
    assert [r.msg for r in debug_records()] == ["Async execute request"] and client.calls == []


def test_to_thread_is_looked_up_on_the_module_at_each_call(client, adapter, monkeypatch):
    seen = []

    async def replacement(func, *args):
        seen.append((func.__name__, args))
        return "replaced"

    monkeypatch.setattr(tandem, "_to_thread", replacement)
    assert asyncio.run(adapter.insert("t", ROWS)) is None
    assert asyncio.run(adapter.execute("S")) == "replaced"
    assert seen == [("insert", ("t", ROWS, None)), ("execute", ("S", None))]
    assert client.calls == []


def test_to_thread_calls_func_once_on_a_worker_thread_with_its_arguments():
    calls = []

    def func(*args, **kwargs):
        calls.append((args, kwargs, threading.current_thread()))
        return "result"

    assert asyncio.run(tandem._to_thread(func, 1, key=2)) == "result"
    assert asyncio.run(tandem._to_thread(func=func)) == "result"
    assert [(a, k) for a, k, _ in calls] == [((1,), {"key": 2}), ((), {})]
    assert all(t is not threading.main_thread() for _, _, t in calls)


def test_to_thread_uses_the_loops_default_executor_without_the_callers_context():
    import contextvars
    from concurrent.futures import ThreadPoolExecutor

    marker = contextvars.ContextVar("marker", default="unset")

    async def main():
        loop = asyncio.get_running_loop()
        with ThreadPoolExecutor(1, thread_name_prefix="chosen") as executor:
            loop.set_default_executor(executor)
            marker.set("caller")
            return await tandem._to_thread(lambda: (threading.current_thread().name, marker.get()))

    name, seen = asyncio.run(main())
    assert name.startswith("chosen") and seen == "unset"


def test_to_thread_errors_arrive_unchanged():
    error = KeyError("k")

    def fail():
        raise error

    with pytest.raises(KeyError) as failure:
        asyncio.run(tandem._to_thread(fail))
    assert failure.value is error


def test_concurrent_calls_on_one_adapter_run_at_once_on_different_threads():
    barrier = threading.Barrier(3, timeout=30)

    class Meeting(RecordingClient):
        def execute(self, sql, params):
            barrier.wait()  # returns only when all three calls are running together
            return threading.current_thread()

    adapter = tandem.AsyncClickHouseClient(Meeting())

    async def main():
        return await asyncio.gather(*(adapter.execute(str(i)) for i in range(3)))

    assert len(set(asyncio.run(main()))) == 3


def test_a_stop_iteration_from_the_worker_arrives_as_runtime_error_instead_of_hanging():
    # asyncio's Future cannot hold a StopIteration: passed on as it is, the await would never end.
    stop = StopIteration("exhausted")
    adapter = tandem.AsyncClickHouseClient(RecordingClient(fetch_one=stop))

    async def main():
        with pytest.raises(RuntimeError, match="raised StopIteration") as from_adapter:
            await asyncio.wait_for(adapter.fetch_one("S"), 60)
        with pytest.raises(RuntimeError, match="<built-in function next> raised StopIteration") as from_to_thread:
            await asyncio.wait_for(tandem._to_thread(next, iter(())), 60)
        return from_adapter.value, from_to_thread.value

    from_adapter, from_to_thread = asyncio.run(main())
    assert from_adapter.__cause__ is stop
    assert type(from_to_thread.__cause__) is StopIteration
