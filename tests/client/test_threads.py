"""One client shared by many threads: operations serialise on _lock and never mix their results, and
the GIL is free while an operation waits on the server."""
import threading
import time

import pytest

from vestry.client import ClickHouseClient


def test_eight_threads_sharing_one_client_get_their_own_results(client, database):
    client.execute(f"CREATE TABLE {database}.t (worker UInt8, i UInt32) ENGINE = Memory")
    errors = []

    def work(worker):
        try:
            for i in range(25):
                n = 50 + worker * 7 + i
                rows = client.execute("SELECT %(w)s, number FROM numbers(%(n)s)", {"w": worker, "n": n})
                assert rows == [(worker, k) for k in range(n)]
                one = client.fetch_one("SELECT %(w)s AS w, %(i)s AS i", {"w": worker, "i": i})
                assert one == {"w": worker, "i": i}
                client.insert(f"{database}.t", [(worker, i)])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    counts = client.execute(f"SELECT worker, count(), uniqExact(i) FROM {database}.t GROUP BY worker ORDER BY worker")
    assert counts == [(w, 25, 25) for w in range(8)]
    assert not client._lock.locked()


def test_the_lock_is_held_while_an_operation_runs_and_the_gil_is_free(client):
    # If the GIL were kept during the network wait, this thread could not run until the operation
    # had finished, and would never see the lock held.
    seen_busy = threading.Event()
    probe_failed = []
    worker = threading.Thread(target=client.execute, args=("SELECT sleep(1)",))
    worker.start()
    while worker.is_alive():
        if client._lock.locked():
            seen_busy.set()
            probe_failed.append(not client._lock.acquire(blocking=False))
            break
    worker.join()
    assert seen_busy.is_set()
    assert probe_failed == [True]
    assert client._lock.acquire(blocking=False)
    client._lock.release()


def test_an_operation_waits_for_a_held_lock(client):
    done = threading.Event()
    client._lock.acquire()
    worker = threading.Thread(target=lambda: (client.execute("SELECT 1"), done.set()))
    worker.start()
    assert not done.wait(0.3)
    client._lock.release()
    worker.join()
    assert done.is_set()


def test_close_returns_at_once_and_the_running_operation_completes(clickhouse_server):
    # An event loop closes a client whose query still runs on an executor thread: it must not wait.
    c = ClickHouseClient(clickhouse_server.config())
    results = []
    worker = threading.Thread(target=lambda: results.append(c.execute("SELECT sleep(2), 7")))
    worker.start()
    while not c._lock.locked() and worker.is_alive():
        pass
    started = time.monotonic()
    c.close()
    assert time.monotonic() - started < 1.0
    assert "closed" in repr(c)
    with pytest.raises(RuntimeError, match="closed"):
        c.execute("SELECT 1")
    worker.join()
    assert results == [[(0, 7)]]
    assert not c._lock.locked()


def test_close_while_an_insert_renders_its_rows_sends_nothing(client, database):
    client.execute(f"CREATE TABLE {database}.t (x UInt8) ENGINE = Memory")

    def rows():
        yield (1,)
        client.close()
        yield (2,)

    with pytest.raises(RuntimeError, match="closed"):
        client.insert(f"{database}.t", rows())
    probe = ClickHouseClient(client.config)
    assert probe.execute(f"SELECT count() FROM {database}.t") == [(0,)]
    probe.close()


def test_many_clients_in_parallel(clickhouse_server):
    clients = [ClickHouseClient(clickhouse_server.config()) for _ in range(8)]
    results = {}

    def work(k):
        results[k] = clients[k].execute("SELECT sum(number) FROM numbers(%(n)s)", {"n": 1000 * (k + 1)})

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in clients:
        c.close()
    assert results == {k: [(sum(range(1000 * (k + 1))),)] for k in range(8)}
