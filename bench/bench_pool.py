"""vestry.pool against a pure-Python pool of the same semantics and against SQLAlchemy's QueuePool.

    python -m bench pool

No server is needed: the clients are fakes holding a real threading.Lock, put in place of
ClickHouseClient on the module, so only the pool's own work is measured. Measured in one run:

- the round trip ``with manager.acquire(db) as c: pass`` with idle clients (tier 1);
- the same with every permanent client busy and no overflow slot (tier 3, round robin);
- tier 1 from eight threads at once over a pool of eight clients;
- ``pool_status`` on a pool of 64 clients;
- SQLAlchemy's QueuePool ``connect()``/``close()`` with the same number of connections, where the
  comparison means something (an idle checkout; it has no hand-out of a busy connection).
"""
from __future__ import annotations

import itertools
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass, field

import vestry.pool as vpool
from vestry.config import ClickHouseConfig

try:
    from sqlalchemy.pool import QueuePool
except ImportError:  # the bench extra is not installed
    QueuePool = None


class FakeClient:
    """What the pool touches of a client: construction from a config, _lock and close()."""

    def __init__(self, config):
        self.config = config
        self._lock = threading.Lock()

    def execute(self, sql, params=None):
        with self._lock:
            return [[1]]

    def close(self):
        pass


class FakeDBAPIConnection:
    def rollback(self):
        pass

    def close(self):
        pass


# --- the baseline: a straightforward pure-Python implementation of the same semantics ------------


@dataclass
class PyPoolEntry:
    name: str
    size: int
    max_overflow: int
    clients: list
    config: object
    _round_robin: itertools.cycle
    _overflow_count: int = field(default=0, init=False)
    _overflow_lock: threading.Lock = field(default_factory=threading.Lock, init=False)

    def _free_client(self):
        for c in self.clients:
            if c._lock.acquire(blocking=False):
                c._lock.release()
                return c
        return None

    @contextmanager
    def acquire(self):
        client = self._free_client()
        if client is not None:
            yield client
            return
        with self._overflow_lock:
            can_overflow = self._overflow_count < self.max_overflow
            if can_overflow:
                self._overflow_count += 1
        if can_overflow:
            try:
                client = FakeClient(self.config)
            except BaseException:
                with self._overflow_lock:
                    self._overflow_count -= 1
                raise
            try:
                yield client
            finally:
                try:
                    client.close()
                finally:
                    with self._overflow_lock:
                        self._overflow_count -= 1
        else:
            yield next(self._round_robin)


class PyPoolManager:
    def __init__(self, config, db_pool_map, allow_on_demand=True, max_overflow=5):
        self._config = config
        self._allow_on_demand = bool(allow_on_demand)
        self._max_overflow = int(max_overflow)
        self._pools = {}
        for db_name, pool_size in db_pool_map.items():
            size = max(1, int(pool_size))
            clients = [FakeClient(config) for _ in range(size)]
            self._pools[db_name] = PyPoolEntry(db_name, size, self._max_overflow, clients, config, itertools.cycle(clients))

    def acquire(self, db_name):
        if type(db_name) is not str:
            raise TypeError(f"argument 'db_name' must be str, not {type(db_name).__name__}")
        return self._acquire(db_name)

    @contextmanager
    def _acquire(self, db_name):
        if db_name not in self._pools:
            if not self._allow_on_demand:
                raise KeyError(f"DB '{db_name}' is not in db_pool_map and on-demand is disabled.")
            client = FakeClient(self._config)
            try:
                yield client
            finally:
                client.close()
            return
        with self._pools[db_name].acquire() as client:
            yield client

    def pool_status(self, db_name):
        if type(db_name) is not str:
            raise TypeError(f"argument 'db_name' must be str, not {type(db_name).__name__}")
        if db_name not in self._pools:
            return {"error": f"Pool '{db_name}' not found"}
        entry = self._pools[db_name]
        busy = 0
        for c in entry.clients:
            lock = c._lock
            if not lock.acquire(blocking=False):
                busy += 1
            elif lock.release():
                busy += 1
        return {
            "db": db_name,
            "permanent_size": entry.size,
            "max_overflow": entry.max_overflow,
            "overflow_active": entry._overflow_count,
            "permanent_busy": busy,
        }


# --- measuring -----------------------------------------------------------------------------------


def best_per_op(runs, n: int, repeat: int = 9) -> list[float]:
    """Seconds per operation for each of `runs`, the best of `repeat` rounds. The contenders take turns
    within each round, so that a busy moment of a shared machine hits them alike."""
    for run in runs:
        run(n // 10)  # warm-up
    best = [float("inf")] * len(runs)
    for _ in range(repeat):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            run(n)
            best[i] = min(best[i], (time.perf_counter() - start) / n)
    return best


def acquire_loop(manager, db):
    def run(n):
        acquire = manager.acquire
        for _ in range(n):
            with acquire(db) as c:
                pass

    return run


def queuepool_loop(pool):
    def run(n):
        connect = pool.connect
        for _ in range(n):
            connect().close()

    return run


def threaded(loop, threads: int = 8):
    """Runs loop(n // threads) on `threads` threads at once."""

    def run(n):
        per_thread = max(1, n // threads)
        barrier = threading.Barrier(threads)

        def work():
            barrier.wait()
            loop(per_thread)

        workers = [threading.Thread(target=work) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    return run


def status_loop(manager, db):
    def run(n):
        status = manager.pool_status
        for _ in range(n):
            status(db)

    return run


def make_queuepool(size: int):
    if QueuePool is None:
        return None
    return QueuePool(FakeDBAPIConnection, pool_size=size, max_overflow=5, pre_ping=False)


def hold_all(manager, db):
    for c in manager._pools[db].clients:
        c._lock.acquire()


def main() -> None:
    saved = vpool.ClickHouseClient
    vpool.ClickHouseClient = FakeClient
    try:
        config = ClickHouseConfig()
        rows = []

        def compare(label, n, vestry_run, python_run, sqlalchemy_run=None):
            runs = [vestry_run, python_run] + ([sqlalchemy_run] if sqlalchemy_run else [])
            v, p, *s = best_per_op(runs, n)
            rows.append((label, v, p, s[0] if s else None))

        # Tier 1: idle clients; the first one is handed out every time.
        v = vpool.ClickHousePoolManager(config, {"db": 4})
        p = PyPoolManager(config, {"db": 4})
        qp = make_queuepool(4)
        compare("acquire, tier 1 (idle, 4 clients)", 200_000, acquire_loop(v, "db"), acquire_loop(p, "db"),
                queuepool_loop(qp) if qp else None)

        # Tier 3: every permanent client busy and no overflow slot, so round robin.
        v3 = vpool.ClickHousePoolManager(config, {"db": 4}, max_overflow=0)
        p3 = PyPoolManager(config, {"db": 4}, max_overflow=0)
        hold_all(v3, "db")
        hold_all(p3, "db")
        compare("acquire, tier 3 (all 4 busy, no overflow)", 100_000, acquire_loop(v3, "db"), acquire_loop(p3, "db"))

        # Eight threads at once over eight clients.
        v8 = vpool.ClickHousePoolManager(config, {"db": 8})
        p8 = PyPoolManager(config, {"db": 8})
        qp8 = make_queuepool(8)
        compare("acquire, tier 1, 8 threads (8 clients)", 200_000, threaded(acquire_loop(v8, "db")),
                threaded(acquire_loop(p8, "db")), threaded(queuepool_loop(qp8)) if qp8 else None)

        # pool_status over 64 clients, half of them busy.
        v64 = vpool.ClickHousePoolManager(config, {"db": 64})
        p64 = PyPoolManager(config, {"db": 64})
        for m in (v64, p64):
            for c in m._pools["db"].clients[::2]:
                c._lock.acquire()
        compare("pool_status, 64 clients (32 busy)", 20_000, status_loop(v64, "db"), status_loop(p64, "db"))
    finally:
        vpool.ClickHouseClient = saved

    print(f"{'operation':44} {'vestry':>10} {'pure Python':>12} {'ratio':>7} {'QueuePool':>10} {'ratio':>7}")
    for label, v, p, s in rows:
        sq = f"{s * 1e6:8.3f}us {s / v:6.1f}x" if s else f"{'n/a':>10} {'':>7}"
        print(f"{label:44} {v * 1e6:8.3f}us {p * 1e6:10.3f}us {p / v:6.1f}x {sq}")
    if QueuePool is None:
        print("(SQLAlchemy is not installed: pip install '.[bench]' for the QueuePool column)")


if __name__ == "__main__":
    main()
