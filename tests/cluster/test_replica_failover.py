"""A pool over both replicas of one shard while the preferred replica is killed (SIGKILL) in the
middle of a workload of threads and asyncio tasks: reads go on through the other replica without an
error reaching a caller, each insert is either stored once or reported as OutcomeUnknownError, and
once the replica is back the clients return to it."""
import asyncio
import threading
import time

import pytest

from vestry.client import OutcomeUnknownError
from vestry.pool import ClickHousePoolManager

THREADS = 4
TASKS = 4
ROWS_PER_INSERT = 20
COOLDOWN = 1.0
# Generous bounds on waiting for the workload to get somewhere; a run that exceeds them has hung.
PATIENCE = 120.0
WHO_ANSWERS = "SELECT substitution FROM system.macros WHERE macro = 'replica'"


class Workload:
    """Reads and inserts by several callers at once; what each caller saw is recorded."""

    def __init__(self, manager, db):
        self.manager = manager
        self.db = db
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.operations = 0
        self.stored = []        # ids of rows whose insert returned
        self.unknown = []       # ids of rows whose insert raised OutcomeUnknownError
        self.errors = []        # anything else a caller saw
        self.answered_by = []   # (start, end, replica) of each read, on time.monotonic()

    def ids(self, caller, n):
        base = (caller * 1_000_000 + n) * ROWS_PER_INSERT
        return list(range(base, base + ROWS_PER_INSERT))

    def record(self, kind, value=None, ids=()):
        with self.lock:
            self.operations += 1
            if kind == "read":
                self.answered_by.append(value)
            elif kind == "stored":
                self.stored.extend(ids)
            elif kind == "unknown":
                self.unknown.extend(ids)
            else:
                self.errors.append(value)

    def thread_caller(self, caller):
        n = 0
        while not self.stop.is_set():
            n += 1
            ids = self.ids(caller, n)
            try:
                started = time.monotonic()
                with self.manager.acquire(self.db) as client:
                    (replica,), = client.execute(WHO_ANSWERS)
                self.record("read", (started, time.monotonic(), replica))
                with self.manager.acquire(self.db) as client:
                    try:
                        client.insert("events", [(i, f"thread-{caller}") for i in ids], ["id", "source"])
                    except OutcomeUnknownError:
                        self.record("unknown", ids=ids)
                    else:
                        self.record("stored", ids=ids)
            except Exception as e:  # noqa: BLE001 - every other failure is what the test looks for
                self.record("error", repr(e))

    async def task_caller(self, caller):
        n = 0
        while not self.stop.is_set():
            n += 1
            ids = self.ids(caller, n)
            try:
                started = time.monotonic()
                with self.manager.acquire_async(self.db) as client:
                    (replica,), = await client.execute(WHO_ANSWERS)
                self.record("read", (started, time.monotonic(), replica))
                with self.manager.acquire_async(self.db) as client:
                    try:
                        await client.insert("events", [(i, f"task-{caller}") for i in ids], ["id", "source"])
                    except OutcomeUnknownError:
                        self.record("unknown", ids=ids)
                    else:
                        self.record("stored", ids=ids)
            except Exception as e:  # noqa: BLE001
                self.record("error", repr(e))

    def run_tasks(self):
        async def main():
            await asyncio.gather(*(self.task_caller(THREADS + k) for k in range(TASKS)))

        asyncio.run(main())

    def wait_for_operations(self, count):
        deadline = time.monotonic() + PATIENCE
        while self.operations < count:
            assert time.monotonic() < deadline, f"the workload stalled at {self.operations} operations"
            time.sleep(0.02)


def rows_per_id(cluster, node, db):
    text = cluster.query("SELECT id, count() FROM events GROUP BY id FORMAT TSV", database=db, node=node)
    return {int(i): int(n) for i, n in (line.split("\t") for line in text.splitlines())}


def test_killing_the_preferred_replica_mid_workload(cluster, cluster_database):
    db = cluster_database
    preferred, other = cluster.shards[0]
    cluster.on_cluster(
        f"CREATE TABLE {db}.events ON CLUSTER test_cluster (id UInt64, source String) "
        f"ENGINE = ReplicatedMergeTree('/clickhouse/tables/{{shard}}/{db}/events', '{{replica}}') ORDER BY id"
    )
    manager = ClickHousePoolManager(cluster.shard_config(0, failover_cooldown=COOLDOWN), {db: 4}, max_overflow=2)
    work = Workload(manager, db)
    callers = [threading.Thread(target=work.thread_caller, args=(k,)) for k in range(THREADS)]
    callers.append(threading.Thread(target=work.run_tasks))
    for t in callers:
        t.start()
    try:
        work.wait_for_operations(100)
        kill_started = time.monotonic()
        preferred.kill()
        killed = time.monotonic()
        work.wait_for_operations(work.operations + 300)
    finally:
        work.stop.set()
        for t in callers:
            t.join(PATIENCE)
    assert not any(t.is_alive() for t in callers)

    assert work.errors == []
    assert {replica for _, ended, replica in work.answered_by if ended < kill_started} == {preferred.replica}
    # A read sent once the replica was dead is answered by the other one.
    assert {replica for started, _, replica in work.answered_by if started > killed} == {other.replica}
    assert work.stored and not set(work.stored) & set(work.unknown)

    cluster.restart(preferred)
    restarted_at = time.monotonic()
    for node in (preferred, other):
        cluster.query("SYSTEM SYNC REPLICA events", database=db, node=node)
    stored, unknown = set(work.stored), set(work.unknown)
    for node in (preferred, other):
        rows = rows_per_id(cluster, node, db)
        assert stored <= set(rows), f"rows reported inserted are missing on {node.replica}"
        assert set(rows) <= stored | unknown, f"{node.replica} holds rows nobody inserted"
        assert set(rows.values()) == {1}, f"{node.replica} holds a row twice"

    # Past one cool-down after the restart, every client of the pool is back on the preferred replica.
    time.sleep(max(0.0, restarted_at + COOLDOWN + 0.2 - time.monotonic()))
    entry = manager._pools[db]
    assert [client.execute(WHO_ANSWERS) for client in entry.clients] == [[(preferred.replica,)]] * len(entry.clients)
    assert all(f"127.0.0.1:{preferred.http_port} " in repr(client) for client in entry.clients)
    manager.close_all()


@pytest.mark.parametrize("shard", [0, 1])
def test_every_per_database_pool_gets_the_host_list(cluster, cluster_database, shard):
    config = cluster.shard_config(shard)
    manager = ClickHousePoolManager(config, {cluster_database: 2, "default": 1})
    for db, entry in manager._pools.items():
        assert (entry.config.host, entry.config.database) == (config.host, db)
        with manager.acquire(db) as client:
            assert client.execute(WHO_ANSWERS) == [(cluster.shards[shard][0].replica,)]
    manager.close_all()
