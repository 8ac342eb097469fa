"""Stand-ins for the package's client, with real threading.Lock objects, and helpers to make clients busy."""
from __future__ import annotations

import contextlib
import gc
import sys
import threading


class ProbeError(ConnectionError):
    """What the fakes raise when told to fail."""


class Fakes:
    """A ClickHouseClient stand-in class (``.Client``) whose failures are switched per database.

    Every constructed client is kept in ``made``; ``closed`` counts close() calls per client.
    """

    def __init__(self):
        self.made: list = []
        self.fail_construct: set = set()
        self.fail_execute: set = set()
        self.fail_close: set = set()
        self.interrupt_execute: set = set()
        fakes = self

        class FakeClient:
            def __init__(self, config):
                database = getattr(config, "database", None)
                if database in fakes.fail_construct:
                    raise ProbeError(f"cannot reach {database}")
                self.config = config
                self._lock = threading.Lock()
                self.closed = 0
                self.executed: list = []
                fakes.made.append(self)

            def execute(self, sql, params=None):
                database = self.config.database
                if database in fakes.interrupt_execute:
                    raise KeyboardInterrupt
                if database in fakes.fail_execute:
                    raise ProbeError(f"{database} refused {sql}")
                with self._lock:
                    self.executed.append((sql, params))
                    return [(1,)]

            def query(self, sql, params=None):
                with self._lock:
                    self.executed.append((sql, params))
                    return [{"x": 1}]

            def close(self):
                self.closed += 1
                if self.config.database in fakes.fail_close:
                    raise ProbeError(f"close of {self.config.database} failed")

            def __repr__(self):
                return f"<FakeClient {self.config.database} #{fakes.made.index(self)}>"

        self.Client = FakeClient

    def of(self, database):
        return [c for c in self.made if c.config.database == database]


@contextlib.contextmanager
def busy(*clients):
    """Holds the clients' locks, as a running operation would."""
    for c in clients:
        c._lock.acquire()
    try:
        yield
    finally:
        for c in clients:
            c._lock.release()


class RecordingLock:
    """A lock-like object that is not a _thread.lock: records the calls the pool makes on it."""

    def __init__(self, held=False, release_result=None):
        self.held = held
        self.calls: list = []
        self.release_result = release_result

    def acquire(self, *args, **kwargs):
        self.calls.append(("acquire", args, kwargs))
        if self.held:
            return False
        self.held = True
        return True

    def release(self):
        self.calls.append(("release", (), {}))
        self.held = False
        return self.release_result

    def __enter__(self):
        self.calls.append(("__enter__", (), {}))
        return self

    def __exit__(self, *exc):
        self.calls.append(("__exit__", exc, {}))
        return False


class Client:
    """A bare client for PoolEntry tests: a lock and a close counter."""

    def __init__(self, name="c", lock=None):
        self.name = name
        self._lock = lock if lock is not None else threading.Lock()
        self.closed = 0

    def close(self):
        self.closed += 1

    def __repr__(self):
        return f"<Client {self.name}>"


def assert_no_leak(watched, once, rounds=500):
    """Runs once() `rounds` times (after a warm-up call) and checks that no watched object gained or lost a reference."""
    # Caught exceptions leave reference cycles (traceback -> frame -> exception) that only the
    # collector frees, so both counts are taken after a collection.
    once()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(rounds):
        once()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
