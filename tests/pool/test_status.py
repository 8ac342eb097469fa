"""pool_status and close_all."""
import threading

import pytest

from .fakes import Client, ProbeError, RecordingLock, busy

KEYS = ["db", "permanent_size", "max_overflow", "overflow_active", "permanent_busy"]


@pytest.mark.parametrize("name", ["x", "", "a ", "A"])
def test_a_name_without_a_pool_gets_the_error_report(make_manager, log_records, name):
    m = make_manager({"a": 1})
    before = log_records()
    assert m.pool_status(name) == {"error": f"Pool '{name}' not found"}
    assert log_records() == before


@pytest.mark.parametrize("busy_indexes", [(), (1,), (0, 2), (0, 1, 2)])
def test_busy_count_and_locks_left_as_they_were(make_manager, busy_indexes):
    m = make_manager({"a": 3}, max_overflow=4)
    clients = m._pools["a"].clients
    with busy(*(clients[i] for i in busy_indexes)):
        report = m.pool_status(db_name="a")
        assert list(report) == KEYS
        assert report == {"db": "a", "permanent_size": 3, "max_overflow": 4, "overflow_active": 0,
                          "permanent_busy": len(busy_indexes)}
        assert [c._lock.locked() for c in clients] == [i in busy_indexes for i in range(3)]


def test_a_lock_held_by_another_thread_counts_and_stays_held(make_manager):
    m = make_manager({"a": 2})
    client = m._pools["a"].clients[1]
    taken, done = threading.Event(), threading.Event()

    def hold():
        with client._lock:
            taken.set()
            done.wait()

    t = threading.Thread(target=hold)
    t.start()
    taken.wait()
    try:
        assert m.pool_status("a")["permanent_busy"] == 1
        assert client._lock.locked()
        assert not client._lock.acquire(blocking=False)
    finally:
        done.set()
        t.join()


def test_overflow_active_follows_open_overflow_contexts(make_manager):
    m = make_manager({"a": 1}, max_overflow=2)
    entry = m._pools["a"]
    with busy(*entry.clients):
        with m.acquire("a"):
            assert m.pool_status("a")["overflow_active"] == 1
            with m.acquire("a"):
                assert m.pool_status("a")["overflow_active"] == 2
        report = m.pool_status("a")
    assert (report["overflow_active"], report["permanent_busy"]) == (0, 1)


def test_the_report_reads_the_entry_fields_as_they_stand(make_manager):
    m = make_manager({"a": 2})
    entry = m._pools["a"]
    entry.size, entry.max_overflow, entry._overflow_count = "size", "max", "count"
    assert m.pool_status("a") == {"db": "a", "permanent_size": "size", "max_overflow": "max",
                                  "overflow_active": "count", "permanent_busy": 0}


@pytest.mark.parametrize("release_result, counted", [(None, 0), (True, 1), ("yes", 1), (0, 0)])
def test_a_free_lock_counts_only_if_its_release_answers_truthy(make_manager, release_result, counted):
    m = make_manager({"a": 1})
    lock = RecordingLock(release_result=release_result)
    m._pools["a"].clients[:] = [Client("c", lock)]
    assert m.pool_status("a")["permanent_busy"] == counted
    assert lock.calls == [("acquire", (), {"blocking": False}), ("release", (), {})]
    assert not lock.held


def test_a_lock_error_propagates_from_pool_status(make_manager):
    class Broken:
        def acquire(self, blocking=True):
            raise OSError("broken lock")

    m = make_manager({"a": 1})
    m._pools["a"].clients.append(Client("broken", Broken()))
    with pytest.raises(OSError, match="broken lock"):
        m.pool_status("a")


def test_an_empty_client_list_reports_zero_busy(make_manager):
    m = make_manager({"a": 1})
    m._pools["a"].clients.clear()
    assert m.pool_status("a")["permanent_busy"] == 0


# --- close_all -------------------------------------------------------------------------------------


def test_close_all_without_pools_does_nothing(make_manager, fakes):
    m = make_manager({})
    assert m.close_all() is None


def test_close_all_closes_each_permanent_client_once_in_order(make_manager, fakes, log_records, monkeypatch):
    m = make_manager({"a": 2, "b": 3})
    permanent = m._pools["a"].clients + m._pools["b"].clients
    order = []
    for c in permanent:
        monkeypatch.setattr(c, "close", lambda c=c: order.append(c))
    before = log_records()
    assert m.close_all() is None
    assert order == permanent
    assert log_records() == before
    assert m.pool_status("b")["permanent_size"] == 3
    assert list(m._pools) == ["a", "b"]
    m.close_all()
    assert order == permanent * 2


def test_close_all_stops_at_the_first_close_error(make_manager, fakes):
    m = make_manager({"a": 2, "b": 2})
    fakes.fail_close.add("a")
    a0, a1 = m._pools["a"].clients
    with pytest.raises(ProbeError, match="close of a failed"):
        m.close_all()
    assert (a0.closed, a1.closed) == (1, 0)
    assert [c.closed for c in m._pools["b"].clients] == [0, 0]


def test_close_all_leaves_overflow_and_one_time_clients_to_their_owners(make_manager, fakes):
    m = make_manager({"a": 1}, max_overflow=1)
    entry = m._pools["a"]
    with busy(*entry.clients):
        with m.acquire("a") as overflow, m.acquire("other") as one_time:
            m.close_all()
            assert (overflow.closed, one_time.closed) == (0, 0)
            assert entry.clients[0].closed == 1
    assert (overflow.closed, one_time.closed) == (1, 1)
    assert entry._overflow_count == 0
    # The manager keeps lending its (closed) clients.
    with m.acquire("a") as c:
        assert c is entry.clients[0]
