"""PoolEntry: the data class and its three-tier hand-out."""
import contextlib
import dataclasses
import inspect
import itertools
import threading

import pytest

from vestry import pool

from .fakes import assert_no_leak, Client, ProbeError, RecordingLock, busy

FIELDS = [
    ("name", "str"),
    ("size", "int"),
    ("max_overflow", "int"),
    ("clients", "list[ClickHouseClient]"),
    ("config", "ClickHouseConfig"),
    ("_round_robin", "itertools.cycle"),
    ("_overflow_count", "int"),
    ("_overflow_lock", "threading.Lock"),
]


# --- the data class --------------------------------------------------------------------------------


def test_is_a_plain_dataclass_with_the_eight_fields_in_order():
    assert dataclasses.is_dataclass(pool.PoolEntry)
    assert pool.PoolEntry.__bases__ == (object,)
    assert pool.PoolEntry.__doc__ is None or pool.PoolEntry.__doc__.startswith("PoolEntry(")
    assert [(f.name, f.type) for f in dataclasses.fields(pool.PoolEntry)] == FIELDS
    assert pool.PoolEntry.__annotations__ == dict(FIELDS)
    params = pool.PoolEntry.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash, params.frozen) == (
        True, True, True, False, False, False,
    )


def test_constructor_takes_exactly_six_parameters_by_position_or_keyword(make_entry):
    assert list(inspect.signature(pool.PoolEntry).parameters) == [n for n, _ in FIELDS[:6]]
    clients = [Client()]
    cycle = itertools.cycle(clients)
    by_keyword = pool.PoolEntry(name="a", size=1, max_overflow=2, clients=clients, config=None, _round_robin=cycle)
    assert (by_keyword.name, by_keyword.size, by_keyword.max_overflow) == ("a", 1, 2)
    assert by_keyword.clients is clients and by_keyword._round_robin is cycle


@pytest.mark.parametrize("extra", [{"_overflow_count": 3}, {"_overflow_lock": threading.Lock()}])
def test_bookkeeping_fields_cannot_be_passed_in(extra):
    with pytest.raises(TypeError, match="unexpected keyword"):
        pool.PoolEntry("a", 1, 2, [], None, itertools.cycle([]), **extra)


def test_each_entry_starts_at_zero_with_a_fresh_lock_of_its_own(make_entry):
    a, b = make_entry(), make_entry()
    assert a._overflow_count == 0 and b._overflow_count == 0
    assert type(a._overflow_lock) is type(threading.Lock())
    assert a._overflow_lock is not b._overflow_lock
    assert not a._overflow_lock.locked()


def test_repr_shows_all_eight_fields(make_entry):
    entry = make_entry(n=1)
    text = repr(entry)
    assert text.startswith("PoolEntry(name='entry_db', size=1, max_overflow=2, clients=[<Client c0>], config=")
    for name, _ in FIELDS:
        assert f"{name}=" in text


def test_equality_includes_the_lock_so_distinct_entries_never_compare_equal():
    clients = [Client()]
    cycle = itertools.cycle(clients)
    a = pool.PoolEntry("a", 1, 2, clients, None, cycle)
    b = pool.PoolEntry("a", 1, 2, clients, None, cycle)
    assert a == a
    assert a != b
    b._overflow_lock = a._overflow_lock
    assert a == b
    b._overflow_count = 1
    assert a != b


def test_entries_are_unhashable(make_entry):
    assert pool.PoolEntry.__hash__ is None
    with pytest.raises(TypeError, match="unhashable"):
        hash(make_entry())


def test_method_order_in_the_class():
    members = [k for k in vars(pool.PoolEntry) if not k.startswith("__")]
    assert members == ["_overflow_count", "_free_client", "next_client", "acquire"]


# --- the idle probe and round robin ---------------------------------------------------------------


@pytest.mark.parametrize(
    "busy_indexes, expected",
    [((), 0), ((0,), 1), ((0, 1), 2), ((1,), 0), ((0, 2), 1), ((0, 1, 2), None)],
)
def test_free_client_returns_the_first_idle_client_and_leaves_every_lock_as_it_was(make_entry, busy_indexes, expected):
    entry = make_entry(n=3)
    with busy(*(entry.clients[i] for i in busy_indexes)):
        found = entry._free_client()
        assert found is (None if expected is None else entry.clients[expected])
        assert [c._lock.locked() for c in entry.clients] == [i in busy_indexes for i in range(3)]


def test_free_client_probes_other_locks_with_blocking_false_by_keyword_and_releases_at_once(make_entry):
    locks = [RecordingLock(held=True), RecordingLock(), RecordingLock()]
    entry = make_entry(clients=[Client(f"c{i}", lock) for i, lock in enumerate(locks)])
    assert entry._free_client() is entry.clients[1]
    assert locks[0].calls == [("acquire", (), {"blocking": False})]
    assert locks[1].calls == [("acquire", (), {"blocking": False}), ("release", (), {})]
    assert locks[2].calls == []


def test_free_client_lets_a_lock_error_through(make_entry):
    class Broken:
        def acquire(self, blocking=True):
            raise OSError("lock is broken")

    entry = make_entry(clients=[Client("c0", Broken())])
    with pytest.raises(OSError, match="lock is broken"):
        entry._free_client()
    with pytest.raises(OSError, match="lock is broken"):
        with entry.acquire():
            pass
    assert entry._overflow_count == 0


def test_next_client_walks_the_shared_cycle(make_entry):
    entry = make_entry(n=3)
    assert [entry.next_client() for _ in range(5)] == [entry.clients[i] for i in (0, 1, 2, 0, 1)]


def test_next_client_on_an_empty_cycle_raises_stop_iteration(make_entry):
    entry = make_entry(clients=[])
    with pytest.raises(StopIteration):
        entry.next_client()


# --- acquire: the three tiers ----------------------------------------------------------------------


def test_tier1_hands_out_the_first_idle_client_and_touches_nothing(make_entry, fakes):
    entry = make_entry(n=3)
    for _ in range(3):
        with entry.acquire() as client:
            assert client is entry.clients[0]
    assert entry._overflow_count == 0
    assert fakes.made == []
    assert next(entry._round_robin) is entry.clients[0]  # the cycle did not move
    assert all(c.closed == 0 and not c._lock.locked() for c in entry.clients)


def test_tier2_then_tier3_when_all_permanent_clients_are_busy(make_entry, fakes):
    entry = make_entry(n=2, max_overflow=2)
    with busy(*entry.clients):
        with entry.acquire() as first:
            assert first in fakes.made and first.config is entry.config
            assert entry._overflow_count == 1
            with entry.acquire() as second:
                assert second in fakes.made and second is not first
                assert entry._overflow_count == 2
                with entry.acquire() as third:
                    assert third is entry.clients[0]
                    with entry.acquire() as fourth:
                        assert fourth is entry.clients[1]
                assert entry._overflow_count == 2
            assert (second.closed, first.closed) == (1, 0)
            assert entry._overflow_count == 1
        assert first.closed == 1
        assert entry._overflow_count == 0
    assert entry.clients[0].closed == entry.clients[1].closed == 0
    assert entry.clients not in fakes.made and len(entry.clients) == 2


@pytest.mark.parametrize("max_overflow", [0, -1])
def test_without_overflow_slots_busy_entries_go_straight_to_round_robin(make_entry, fakes, max_overflow):
    entry = make_entry(n=3, max_overflow=max_overflow)
    with busy(*entry.clients):
        handed = []
        for _ in range(4):
            with entry.acquire() as c:
                handed.append(c)
    assert handed == [entry.clients[i] for i in (0, 1, 2, 0)]
    assert fakes.made == []
    assert entry._overflow_count == 0


def test_tier3_advances_the_same_cycle_as_next_client(make_entry):
    entry = make_entry(n=3, max_overflow=0)
    assert entry.next_client() is entry.clients[0]
    with busy(*entry.clients):
        with entry.acquire() as c:
            assert c is entry.clients[1]
    assert entry.next_client() is entry.clients[2]


def test_reservation_uses_the_entry_lock_as_a_context_manager(make_entry, fakes):
    entry = make_entry(n=1, max_overflow=1)
    entry._overflow_lock = RecordingLock()
    with busy(*entry.clients):
        with entry.acquire():
            assert [c[0] for c in entry._overflow_lock.calls] == ["__enter__", "__exit__"]
    assert [c[0] for c in entry._overflow_lock.calls] == ["__enter__", "__exit__"] * 2
    assert entry._overflow_count == 0


def test_a_comparison_error_propagates_and_leaves_the_count_and_lock_alone(make_entry, fakes):
    entry = make_entry(n=1)
    entry.max_overflow = "two"
    with busy(*entry.clients):
        with pytest.raises(TypeError, match="'<' not supported"):
            with entry.acquire():
                pytest.fail("the block must not run")
    assert entry._overflow_count == 0
    assert not entry._overflow_lock.locked()
    assert fakes.made == []


# --- exceptions ------------------------------------------------------------------------------------


class BlockError(Exception):
    pass


@pytest.mark.parametrize("tier", [1, 2, 3])
def test_the_blocks_exception_propagates_unchanged_in_every_tier(make_entry, fakes, tier):
    entry = make_entry(n=2, max_overflow=1 if tier == 2 else 0)
    error = BlockError("boom")
    with busy(*(entry.clients if tier > 1 else ())):
        with pytest.raises(BlockError) as caught:
            with entry.acquire() as client:
                raise error
    assert caught.value is error
    assert error.__context__ is None
    assert entry._overflow_count == 0
    if tier == 2:
        assert client in fakes.made and client.closed == 1
    else:
        assert client in entry.clients and client.closed == 0 and not client._lock.locked()


def test_stop_iteration_raised_in_the_block_propagates_as_is(make_entry):
    entry = make_entry()
    error = StopIteration("from the block")
    with pytest.raises(StopIteration) as caught:
        with entry.acquire():
            raise error
    assert caught.value is error


def test_exit_never_suppresses(make_entry, fakes):
    entry = make_entry(n=1, max_overflow=1)
    with busy(*entry.clients):
        cm = entry.acquire()
        cm.__enter__()
        assert cm.__exit__(BlockError, BlockError("x"), None) is False
    assert entry._overflow_count == 0


def test_failed_overflow_construction_gives_the_slot_back(make_entry, fakes):
    entry = make_entry(n=1, max_overflow=1)
    fakes.fail_construct.add("entry_db")
    with busy(*entry.clients):
        with pytest.raises(ProbeError, match="cannot reach entry_db"):
            with entry.acquire():
                pytest.fail("the block must not run")
        assert entry._overflow_count == 0
        fakes.fail_construct.clear()
        with entry.acquire() as c:
            assert c in fakes.made  # the slot is usable again
    assert entry._overflow_count == 0


@pytest.mark.parametrize("block_raises", [False, True])
def test_failed_overflow_close_still_gives_the_slot_back_and_chains_to_the_block_error(make_entry, fakes, block_raises):
    entry = make_entry(n=1, max_overflow=1)
    fakes.fail_close.add("entry_db")
    error = BlockError("inside")
    with busy(*entry.clients):
        with pytest.raises(ProbeError, match="close of entry_db failed") as caught:
            with entry.acquire() as c:
                if block_raises:
                    raise error
    assert c.closed == 1
    assert entry._overflow_count == 0
    assert caught.value.__context__ is (error if block_raises else None)


def test_an_empty_entry_uses_its_slots_then_turns_the_exhausted_cycle_into_runtime_error(make_entry, fakes):
    entry = make_entry(clients=[], max_overflow=1)
    assert entry._free_client() is None
    with entry.acquire() as first:
        assert first in fakes.made
        with pytest.raises(RuntimeError, match="generator raised StopIteration") as caught:
            with entry.acquire():
                pytest.fail("the block must not run")
    assert isinstance(caught.value.__cause__, StopIteration)
    assert entry._overflow_count == 0


# --- the context object ----------------------------------------------------------------------------


def test_calling_acquire_does_no_work(make_entry):
    lock = RecordingLock()
    entry = make_entry(clients=[Client("c0", lock)])
    cm = entry.acquire()
    assert lock.calls == []
    del cm


def test_each_context_object_serves_one_with_statement(make_entry):
    entry = make_entry()
    cm = entry.acquire()
    with cm as c:
        assert c is entry.clients[0]
        with pytest.raises(RuntimeError, match="generator didn't yield"):
            cm.__enter__()
    with pytest.raises(RuntimeError, match="generator didn't yield"):
        with cm:
            pass


def test_exit_without_a_hand_out_does_nothing(make_entry, fakes):
    entry = make_entry(n=1, max_overflow=1)
    with busy(*entry.clients):
        cm = entry.acquire()
        assert cm.__exit__(None, None, None) is False
        with cm as c:
            pass
        assert cm.__exit__(None, None, None) is False  # a second exit releases nothing twice
    assert c.closed == 1 and entry._overflow_count == 0


# --- overflow under many threads -------------------------------------------------------------------


def test_overflow_under_many_threads_never_exceeds_the_limit_and_returns_to_zero(make_entry, fakes):
    limit = 3
    entry = make_entry(n=2, max_overflow=limit)
    live = []
    peak = [0]
    guard = threading.Lock()
    threads_n, rounds = 12, 200
    barrier = threading.Barrier(threads_n)
    tiers = {"overflow": 0, "round_robin": 0}
    errors = []

    def work():
        try:
            barrier.wait()
            for _ in range(rounds):
                with entry.acquire() as c:
                    with guard:
                        if c in entry.clients:
                            tiers["round_robin"] += 1
                        else:
                            tiers["overflow"] += 1
                            live.append(c)
                            peak[0] = max(peak[0], len(live), entry._overflow_count)
                    for _ in range(50):  # hold the slot for a moment so that contexts overlap
                        pass
                    with guard:
                        if c in live:
                            live.remove(c)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    with busy(*entry.clients):
        workers = [threading.Thread(target=work) for _ in range(threads_n)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    assert errors == []
    assert 1 <= peak[0] <= limit
    assert tiers["overflow"] + tiers["round_robin"] == threads_n * rounds
    assert entry._overflow_count == 0
    assert not entry._overflow_lock.locked()
    assert all(c.closed == 1 for c in fakes.made)


# --- reference counts ------------------------------------------------------------------------------


@pytest.mark.parametrize("tier", [1, 2, 3])
def test_no_references_leak_across_many_hand_outs(make_entry, fakes, tier):
    entry = make_entry(n=2, max_overflow=1 if tier == 2 else 0)
    watched = [entry, *entry.clients, entry.config, entry._overflow_lock]

    def cycle_once():
        with entry.acquire():
            pass
        try:
            with entry.acquire():
                raise BlockError
        except BlockError:
            pass
        assert all(c.closed == 1 for c in fakes.made)
        fakes.made.clear()  # the fake keeps its clients; drop them so that only the pool is measured

    with busy(*(entry.clients if tier > 1 else ())):
        assert_no_leak(watched, cycle_once, rounds=1000)


# --- replaced methods are honoured -----------------------------------------------------------------


@pytest.mark.parametrize("where", ["class", "instance"])
def test_a_replaced_free_client_is_used_by_acquire_and_by_the_manager(make_manager, fakes, monkeypatch, where):
    m = make_manager({"a": 2}, max_overflow=1)
    entry = m._pools["a"]
    with m.acquire("a") as c, entry.acquire() as d:  # first through the untouched methods
        assert c is d is entry.clients[0]
    target = pool.PoolEntry if where == "class" else entry
    monkeypatch.setattr(target, "_free_client", lambda *self: None)
    for borrow in (entry.acquire, lambda: m.acquire("a")):
        with borrow() as c:
            assert c in fakes.made  # no idle client reported, so an overflow client
    monkeypatch.undo()
    with m.acquire("a") as c:
        assert c is entry.clients[0]


def test_a_replaced_class_acquire_is_used_by_the_manager(make_manager, monkeypatch):
    m = make_manager({"a": 1})
    with m.acquire("a"):
        pass

    @contextlib.contextmanager
    def acquire(self):
        yield ("replaced", self.name)

    monkeypatch.setattr(pool.PoolEntry, "acquire", acquire)
    with m.acquire("a") as c:
        assert c == ("replaced", "a")
