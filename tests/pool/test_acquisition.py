"""Borrowing through the manager: acquire, acquire_async, get_client, get_tandem, and on-demand clients."""
import asyncio
import contextlib

import pytest

from vestry import pool, tandem

from .fakes import assert_no_leak, ProbeError, busy

DISABLED_ACQUIRE = "DB '{}' is not in db_pool_map and on-demand is disabled."
DISABLED_GET = "DB '{}' is not in db_pool_map. On-demand clients are disabled."
UNKNOWN_GET = "Unknown db pool '{}' or connection failed."
ONE_TIME = "Returning one-time client for db '%s' (not pooled). Caller must close it."


class BlockError(Exception):
    pass


class StrSub(str):
    pass


@pytest.fixture
def manager(make_manager):
    return make_manager({"a": 2, "b": 1}, max_overflow=1)


# --- acquire ---------------------------------------------------------------------------------------


def test_pooled_acquire_yields_the_entrys_clients_by_tier(manager, fakes):
    entry = manager._pools["a"]
    with manager.acquire("a") as c:
        assert c is entry.clients[0]
    with busy(*entry.clients):
        with manager.acquire(db_name="a") as overflow:
            assert overflow in fakes.made and overflow not in entry.clients
            assert entry._overflow_count == 1
            with manager.acquire("a") as rr:
                assert rr is entry.clients[0]
        assert overflow.closed == 1 and entry._overflow_count == 0


@pytest.mark.parametrize("tier", [1, 2, 3])
def test_block_exceptions_pass_through_pooled_acquire_unchanged(make_manager, fakes, tier):
    m = make_manager({"a": 1}, max_overflow=1 if tier == 2 else 0)
    entry = m._pools["a"]
    error = BlockError()
    with busy(*(entry.clients if tier > 1 else ())):
        with pytest.raises(BlockError) as caught:
            with m.acquire("a") as c:
                raise error
    assert caught.value is error and error.__context__ is None
    assert c.closed == (1 if tier == 2 else 0)
    assert entry._overflow_count == 0


def test_an_overflow_client_that_cannot_be_built_gives_its_slot_back(make_manager, fakes):
    m = make_manager({"a": 1}, max_overflow=1)
    entry = m._pools["a"]
    fakes.fail_construct.add("a")
    with busy(*entry.clients), pytest.raises(ProbeError):
        with m.acquire("a"):
            pytest.fail("the block must not run")
    assert entry._overflow_count == 0


def test_unknown_name_with_on_demand_disabled_raises_on_entry_and_does_nothing(make_manager, fakes, log_records,
                                                                               monkeypatch):
    m = make_manager({"a": 1}, allow_on_demand=False)
    made = len(fakes.made)
    monkeypatch.setattr(pool, "ClickHouseConfig", lambda **kw: pytest.fail("no configuration may be built"))
    cm = m.acquire("sales")
    with pytest.raises(KeyError) as caught:
        with cm:
            pytest.fail("the block must not run")
    assert caught.value.args == (DISABLED_ACQUIRE.format("sales"),)
    assert str(caught.value.args[0]) == "DB 'sales' is not in db_pool_map and on-demand is disabled."
    assert len(fakes.made) == made
    assert [r for r in log_records() if r[0] != "INFO"] == []


@pytest.mark.parametrize("block_raises", [False, True])
def test_unknown_name_with_on_demand_yields_a_one_time_client_closed_once(manager, fakes, log_records, block_raises):
    before = len(log_records())
    error = BlockError()
    with contextlib.suppress(BlockError):
        with manager.acquire("reports") as c:
            assert c.config.database == "reports"
            assert c not in manager._pools.get("reports", ())
            assert c.closed == 0 and c.executed == []  # no probe on this path
            if block_raises:
                raise error
    assert c.closed == 1
    assert len(log_records()) == before
    assert "reports" not in manager._pools


def test_one_time_client_close_error_propagates_once_chained_to_the_block(manager, fakes):
    fakes.fail_close.add("reports")
    error = BlockError()
    with pytest.raises(ProbeError) as caught:
        with manager.acquire("reports") as c:
            raise error
    assert caught.value.__context__ is error
    assert c.closed == 1


def test_a_name_whose_probe_failed_is_unknown(make_manager, fakes):
    fakes.fail_execute.add("down")
    m = make_manager({"down": 2}, allow_on_demand=False)
    with pytest.raises(KeyError, match="not in db_pool_map and on-demand is disabled"):
        with m.acquire("down"):
            pass
    fakes.fail_execute.clear()
    m._allow_on_demand = True
    with m.acquire("down") as c:
        assert c.config.database == "down"
    assert c.closed == 1


def test_acquire_uses_the_entrys_own_acquire_context(manager):
    calls = []

    @contextlib.contextmanager
    def replaced():
        calls.append("enter")
        try:
            yield "special"
        except BaseException as e:
            calls.append(type(e).__name__)
            raise
        finally:
            calls.append("exit")

    manager._pools["a"].acquire = replaced
    with manager.acquire("a") as c:
        assert c == "special"
    with pytest.raises(BlockError):
        with manager.acquire("a"):
            raise BlockError
    assert calls == ["enter", "exit", "enter", "BlockError", "exit"]


def test_a_custom_entry_context_that_suppresses_is_honoured(manager):
    @contextlib.contextmanager
    def swallowing():
        try:
            yield "special"
        except BlockError:
            pass

    manager._pools["a"].acquire = swallowing
    with manager.acquire("a"):
        raise BlockError  # suppressed by the entry's own context, as a generator would let it


@pytest.mark.parametrize("method", ["acquire", "acquire_async", "get_client", "get_tandem", "pool_status"])
@pytest.mark.parametrize("db_name", [StrSub("a"), None, 1])
def test_a_name_that_is_not_exactly_str_is_refused_at_the_call(manager, fakes, method, db_name):
    made = len(fakes.made)
    with pytest.raises(TypeError, match="argument 'db_name' must be str"):
        getattr(manager, method)(db_name)
    assert len(fakes.made) == made


def test_acquire_objects_are_single_use(manager):
    cm = manager.acquire("a")
    with cm:
        pass
    with pytest.raises(RuntimeError, match="generator didn't yield"):
        with cm:
            pass


def test_on_demand_acquire_runs_no_lookup_until_entered(manager, fakes, monkeypatch):
    calls = []
    monkeypatch.setattr(manager, "_build_db_config", lambda name: calls.append(name) or manager._config)
    cm = manager.acquire("reports")
    assert calls == []
    with cm:
        assert calls == ["reports"]


# --- get_client and get_tandem ---------------------------------------------------------------------


def test_get_client_walks_the_pool_in_round_robin_order_and_never_blocks(manager):
    entry = manager._pools["a"]
    with busy(*entry.clients):
        assert [manager.get_client("a") for _ in range(3)] == [entry.clients[0], entry.clients[1], entry.clients[0]]


@pytest.mark.parametrize("allow", [True, False])
def test_get_client_unknown_and_unreachable(make_manager, fakes, log_records, allow):
    m = make_manager({}, allow_on_demand=allow)
    fakes.fail_execute.add("gone")
    with pytest.raises(KeyError) as caught:
        m.get_client("gone")
    assert caught.value.args == (UNKNOWN_GET.format("gone"),)
    assert [level for level, _, _ in log_records()] == ["ERROR"]  # the probe's own line


def test_get_client_unknown_reachable_but_on_demand_disabled(make_manager, fakes, log_records):
    m = make_manager({}, allow_on_demand=False)
    with pytest.raises(KeyError) as caught:
        m.get_client("new")
    assert caught.value.args == (DISABLED_GET.format("new"),)
    (probe,) = fakes.made
    assert probe.closed == 1
    assert log_records() == []


def test_get_client_unknown_with_on_demand_logs_and_returns_a_new_client_each_time(make_manager, fakes, log_records):
    m = make_manager({})
    first = m.get_client("new")
    second = m.get_client("new")
    assert first is not second
    assert first.config.database == "new" and first.closed == 0 and second.closed == 0
    probes = [c for c in fakes.made if c not in (first, second)]
    assert len(probes) == 2 and all(p.closed == 1 for p in probes)
    assert log_records() == [("WARNING", ONE_TIME, ("new",))] * 2
    assert "new" not in m._pools


def test_get_tandem_wraps_what_get_client_returns(manager, make_manager, fakes, log_records):
    pooled = manager.get_tandem("a")
    assert type(pooled) is tandem.AsyncClickHouseClient
    assert pooled._client is manager._pools["a"].clients[0]
    one_time = manager.get_tandem(db_name="elsewhere")
    assert one_time._client.config.database == "elsewhere"
    assert log_records()[-1] == ("WARNING", ONE_TIME, ("elsewhere",))
    with pytest.raises(KeyError, match="On-demand clients are disabled"):
        make_manager({}, allow_on_demand=False).get_tandem("x")


def test_get_tandem_goes_through_get_client_and_the_module_name(manager, monkeypatch):
    monkeypatch.setattr(manager, "get_client", lambda name: f"client for {name}")
    monkeypatch.setattr(pool, "AsyncClickHouseClient", lambda client: ("wrapped", client))
    assert manager.get_tandem("zz") == ("wrapped", "client for zz")


# --- acquire_async ---------------------------------------------------------------------------------


def test_acquire_async_wraps_the_client_acquire_would_yield(manager, fakes):
    entry = manager._pools["a"]
    with manager.acquire_async("a") as ac:
        assert type(ac) is tandem.AsyncClickHouseClient
        assert ac._client is entry.clients[0]
    with busy(*entry.clients):
        with manager.acquire_async("a") as ac:
            overflow = ac._client
            assert overflow in fakes.made and entry._overflow_count == 1
        assert overflow.closed == 1 and entry._overflow_count == 0
    with manager.acquire_async("reports") as ac:
        one_time = ac._client
    assert one_time.closed == 1


def test_acquire_async_goes_through_acquire_and_never_closes_the_wrapper(manager, monkeypatch):
    calls = []

    @contextlib.contextmanager
    def acquire(db_name):
        calls.append(("enter", db_name))
        try:
            yield f"client {db_name}"
        finally:
            calls.append(("exit", db_name))

    class Wrapper:
        def __init__(self, client):
            self.client = client

        def close(self):
            calls.append("wrapper closed")

    monkeypatch.setattr(manager, "acquire", acquire)
    monkeypatch.setattr(pool, "AsyncClickHouseClient", Wrapper)
    with manager.acquire_async("q") as w:
        assert w.client == "client q"
    assert calls == [("enter", "q"), ("exit", "q")]


def test_acquire_async_leaves_acquire_with_the_wrappers_error(manager, fakes, monkeypatch):
    error = ValueError("wrapper refused")

    def refuse(client):
        raise error

    monkeypatch.setattr(pool, "AsyncClickHouseClient", refuse)
    with pytest.raises(ValueError) as caught:
        with manager.acquire_async("reports"):
            pytest.fail("the block must not run")
    assert caught.value is error
    (one_time,) = [c for c in fakes.made if c.config.database == "reports"]
    assert one_time.closed == 1


def test_acquire_async_unknown_name_with_on_demand_disabled(make_manager):
    m = make_manager({}, allow_on_demand=False)
    with pytest.raises(KeyError) as caught:
        with m.acquire_async("sales"):
            pass
    assert caught.value.args == (DISABLED_ACQUIRE.format("sales"),)


def test_acquire_async_block_error_passes_through_and_releases(manager, fakes):
    error = BlockError()
    with pytest.raises(BlockError) as caught:
        with manager.acquire_async("reports") as ac:
            raise error
    assert caught.value is error
    assert ac._client.closed == 1


def test_acquire_async_runs_awaited_operations_on_worker_threads(manager):
    async def main():
        with manager.acquire_async("a") as ac:
            return await ac.query("SELECT 2", None)

    assert asyncio.run(main()) == [{"x": 1}]
    assert manager._pools["a"].clients[0].executed == [("SELECT 2", None)]


# --- reference counts ------------------------------------------------------------------------------


def test_no_references_leak_through_manager_contexts(make_manager, fakes):
    m = make_manager({"a": 1}, max_overflow=1)
    entry = m._pools["a"]
    name = "a"
    watched = [m, entry, entry.clients[0], entry.config, name]

    def once():
        with m.acquire(name):
            pass
        with m.acquire_async(name):
            pass
        with contextlib.suppress(BlockError):
            with m.acquire(name):
                raise BlockError
        with busy(entry.clients[0]):
            with m.acquire(name):
                pass
        with contextlib.suppress(KeyError):
            m._allow_on_demand = False
            with m.acquire("missing"):
                pass
        m._allow_on_demand = True
        m.pool_status(name)
        m.get_client(name)
        fakes.made.clear()

    assert_no_leak(watched, once, rounds=500)


def test_contexts_work_through_exit_stack_and_unbound_methods(manager, fakes):
    with contextlib.ExitStack() as stack:  # looks __enter__/__exit__ up on the type and calls them unbound
        c = stack.enter_context(manager.acquire("a"))
        ac = stack.enter_context(manager.acquire_async("reports"))
        assert c is manager._pools["a"].clients[0]
        assert ac._client.closed == 0
    assert ac._client.closed == 1
    cm = manager.acquire("a")
    kind = type(cm)
    assert kind.__enter__(cm) is c
    assert kind.__exit__(cm, None, None, None) is False


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda cm: cm.__exit__(), "expected 3 arguments, got 0"),
        (lambda cm: cm.__enter__(1), "takes no arguments"),
        (lambda cm: cm.__enter__(x=1), "takes no keyword arguments"),
        (lambda cm: type(cm).__enter__(object()), "requires a"),
    ],
)
def test_context_methods_check_their_arguments(manager, call, match):
    with pytest.raises(TypeError, match=match):
        call(manager.acquire("a"))
