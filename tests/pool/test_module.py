"""What loading vestry.pool binds, and that the bound names are looked up at each use."""
import contextlib
import dataclasses
import importlib
import inspect
import itertools
import logging
import os
import sys
import threading
import typing

import pytest

from vestry import client, config, pool, tandem

NAMESPACE = [
    ("contextmanager", contextlib.contextmanager),
    ("dataclass", dataclasses.dataclass),
    ("field", dataclasses.field),
    ("Dict", typing.Dict),
    ("Iterator", typing.Iterator),
    ("Optional", typing.Optional),
    ("itertools", itertools),
    ("logging", logging),
    ("os", os),
    ("threading", threading),
    ("ClickHouseConfig", config.ClickHouseConfig),
    ("ClickHouseClient", client.ClickHouseClient),
    ("AsyncClickHouseClient", tandem.AsyncClickHouseClient),
]


def test_namespace_in_load_order():
    names = [k for k in vars(pool) if not k.startswith("__")]
    assert names == [n for n, _ in NAMESPACE] + ["PoolEntry", "ClickHousePoolManager", "ClickHousePoolFactory"]
    for name, value in NAMESPACE:
        assert getattr(pool, name) is value, name
    assert pool.__doc__ is None


def test_classes_read_like_class_statements():
    m = pool.ClickHousePoolManager
    assert m.__bases__ == (object,) and m.__doc__ is None and m.__module__ == "vestry.pool"
    assert [k for k in vars(m) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "_build_db_config", "_can_connect", "_build_pools", "acquire", "get_client", "get_tandem",
        "acquire_async", "pool_status", "close_all",
    ]
    assert m.__init__.__defaults__ == (True, 5)


ENTRY_DOCS = {
    "_free_client": "Return a client that is not currently busy (lock is not held).\n"
    "        Does NOT acquire the lock. The client's methods will acquire it as needed.\n        ",
    "next_client": "Get next client in round-robin order (legacy method for compatibility).\n"
    "        Returns the next pooled client without acquiring lock.\n"
    "        NOTE: Caller is responsible for acquiring/releasing the lock.\n        ",
    "acquire": "\n        Yield a client for one operation:\n"
    "          1. Try to get a free permanent client (non-blocking check).\n"
    "          2. If all permanent clients are busy and overflow slots remain,\n"
    "             create a temporary client, use it, then close it.\n"
    "          3. If overflow is full too, fall back to round-robin (waits on lock).\n        ",
}
GET_CLIENT_DOC = (
    "\n        Returns the next round-robin client directly (legacy API).\n"
    "        Prefer using acquire() context manager for safe overflow handling.\n"
    "        NOTE: The client's methods (execute, fetch_one, etc.) handle locking internally.\n        "
)
DB = "(self, db_name: 'str')"
INIT = "db_pool_map: 'Dict[str, int]', allow_on_demand: 'bool' = True, max_overflow: 'int' = 5)"

METHODS = [
    ("PoolEntry", "_free_client", "(self) -> 'Optional[ClickHouseClient]'", ENTRY_DOCS["_free_client"]),
    ("PoolEntry", "next_client", "(self) -> 'ClickHouseClient'", ENTRY_DOCS["next_client"]),
    ("PoolEntry", "acquire", "(self) -> 'Iterator[ClickHouseClient]'", ENTRY_DOCS["acquire"]),
    ("ClickHousePoolManager", "__init__", "(self, config: 'ClickHouseConfig', " + INIT, None),
    ("ClickHousePoolManager", "_build_db_config", DB + " -> 'ClickHouseConfig'", None),
    ("ClickHousePoolManager", "_can_connect", "(self, db_name: 'str', config: 'ClickHouseConfig') -> 'bool'", None),
    ("ClickHousePoolManager", "_build_pools", "(self) -> 'None'", None),
    ("ClickHousePoolManager", "acquire", DB + " -> 'Iterator[ClickHouseClient]'",
     "Context manager \u2014 acquires a client, yields it, releases/closes it after."),
    ("ClickHousePoolManager", "get_client", DB + " -> 'ClickHouseClient'", GET_CLIENT_DOC),
    ("ClickHousePoolManager", "get_tandem", DB + " -> 'AsyncClickHouseClient'", None),
    ("ClickHousePoolManager", "acquire_async", DB + " -> 'Iterator[AsyncClickHouseClient]'",
     "Async-friendly context manager \u2014 acquires an AsyncClickHouseClient."),
    ("ClickHousePoolManager", "pool_status", DB + " -> 'dict'", "Returns current pool status for monitoring."),
    ("ClickHousePoolManager", "close_all", "(self) -> 'None'", None),
    ("ClickHousePoolFactory", "__init__", "(self, base_config: 'ClickHouseConfig', " + INIT, None),
    ("ClickHousePoolFactory", "build", "(self) -> 'ClickHousePoolManager'", None),
]


@pytest.mark.parametrize("cls, name, signature, doc", METHODS)
def test_method_metadata(cls, name, signature, doc):
    fn = vars(getattr(pool, cls))[name]
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, f"{cls}.{name}", "vestry.pool")
    assert fn.__doc__ == doc
    sig = inspect.signature(fn)
    assert str(sig) == signature
    declared = {p.name: p.annotation for p in sig.parameters.values() if p.annotation is not inspect.Parameter.empty}
    if sig.return_annotation is not inspect.Signature.empty:
        declared["return"] = sig.return_annotation
    assert fn.__annotations__ == declared
    assert all(type(v) is str for v in fn.__annotations__.values())


@pytest.mark.parametrize("sibling", ["vestry.config", "vestry.client", "vestry.tandem"])
def test_loading_fails_with_the_import_error_when_a_sibling_is_missing(monkeypatch, sibling):
    monkeypatch.delitem(sys.modules, "vestry.pool")
    monkeypatch.setitem(sys.modules, sibling, None)
    with pytest.raises(ImportError, match=sibling):
        importlib.import_module("vestry.pool")
    monkeypatch.undo()
    assert sys.modules["vestry.pool"] is pool


def test_a_fresh_load_builds_working_classes(monkeypatch):
    monkeypatch.delitem(sys.modules, "vestry.pool")
    fresh = importlib.import_module("vestry.pool")
    monkeypatch.undo()
    assert fresh is not pool and fresh.PoolEntry is not pool.PoolEntry
    clients = [type("C", (), {"_lock": threading.Lock()})()]
    for module in (fresh, pool):
        entry = module.PoolEntry("a", 1, 0, clients, None, itertools.cycle(clients))
        with entry.acquire() as c:
            assert c is clients[0]


class Recorder:
    """Wraps a module or callable and records that it was used."""

    def __init__(self, real, uses):
        self._real, self._uses = real, uses

    def __getattr__(self, name):
        self._uses.append(name)
        return getattr(self._real, name)

    def __call__(self, *args, **kwargs):
        self._uses.append("call")
        return self._real(*args, **kwargs)


@pytest.mark.parametrize(
    "name, action",
    [
        ("logging", lambda m, make, f: make({})),
        ("os", lambda m, make, f: make({})._build_db_config("x")),
        ("itertools", lambda m, make, f: make({"a": 1})),
        ("ClickHouseConfig", lambda m, make, f: make({})._build_db_config("x")),
        ("PoolEntry", lambda m, make, f: make({"a": 1})),
        ("AsyncClickHouseClient", lambda m, make, f: make({"a": 1}).get_tandem("a")),
        ("ClickHousePoolManager", lambda m, make, f: f().build()),
    ],
)
def test_names_are_looked_up_on_the_module_at_each_use(monkeypatch, make_manager, config, name, action):
    uses = []
    monkeypatch.setattr(pool, name, Recorder(getattr(pool, name), uses))
    action(pool, make_manager, lambda: pool.ClickHousePoolFactory(config, {}))
    assert uses, f"{name} was not looked up on the module"


def test_client_class_is_looked_up_at_each_construction(make_manager, fakes, monkeypatch):
    m = make_manager({"a": 1}, max_overflow=1)
    entry = m._pools["a"]
    made = []
    monkeypatch.setattr(pool, "ClickHouseClient", lambda cfg: made.append(cfg) or fakes.Client(cfg))
    entry.clients[0]._lock.acquire()
    try:
        with m.acquire("a"):
            pass
    finally:
        entry.clients[0]._lock.release()
    with m.acquire("other"):
        pass
    m.get_client("third")
    assert [c.database for c in made] == ["a", "other", "third", "third"]
