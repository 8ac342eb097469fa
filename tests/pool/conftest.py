import itertools
import logging

import pytest

from vestry import pool
from vestry.config import ClickHouseConfig

from .fakes import Client, Fakes

LOG_NAME = "vestry.tests.pool"


@pytest.fixture
def fakes(monkeypatch):
    """ClickHouseClient replaced on the module by a fake whose failures each test switches on."""
    f = Fakes()
    monkeypatch.setattr(pool, "ClickHouseClient", f.Client)
    return f


@pytest.fixture
def config():
    return ClickHouseConfig(host="db.example", port=9999, username="base_user", password="base_pw", log_name=LOG_NAME)


@pytest.fixture
def make_manager(fakes, config):
    def make(db_pool_map, **kwargs):
        return pool.ClickHousePoolManager(config, db_pool_map, **kwargs)

    return make


@pytest.fixture
def log_records(caplog):
    """(levelname, msg, args) of every record on the pool's test logger."""
    caplog.set_level(logging.DEBUG, logger=LOG_NAME)

    def records():
        return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == LOG_NAME]

    return records


@pytest.fixture
def make_entry(fakes):
    """A PoolEntry over `n` bare clients (their config is a marker the overflow fake accepts)."""

    def make(n=3, max_overflow=2, clients=None):
        clients = [Client(f"c{i}") for i in range(n)] if clients is None else clients
        cfg = ClickHouseConfig(database="entry_db", log_name=LOG_NAME)
        return pool.PoolEntry("entry_db", len(clients), max_overflow, clients, cfg, itertools.cycle(clients))

    return make
