"""The pool with the package's real client against a real ClickHouse server (tests/conftest.py)."""
import asyncio
import threading

import pytest

from vestry import pool
from vestry.client import ClickHouseClient

from .conftest import LOG_NAME

DATABASES = ("pool_rs_a", "pool_rs_b")


@pytest.fixture(scope="module")
def server(clickhouse_server):
    for db in DATABASES:
        clickhouse_server.query(f"CREATE DATABASE IF NOT EXISTS {db}")
    return clickhouse_server


@pytest.fixture
def manager(server):
    managers = []

    def make(db_pool_map, base=None, **kwargs):
        m = pool.ClickHousePoolManager(base or server.config(log_name=LOG_NAME), db_pool_map, **kwargs)
        managers.append(m)
        return m

    yield make
    for m in managers:
        m.close_all()


def current_database(client):
    return client.execute("SELECT currentDatabase()")[0][0]


def test_a_manager_over_several_databases_skips_the_one_that_does_not_exist(manager, log_records):
    m = manager({"pool_rs_a": 2, "pool_rs_missing": 1, "pool_rs_b": 3}, max_overflow=2)
    assert list(m._pools) == ["pool_rs_a", "pool_rs_b"]
    records = log_records()
    assert [(level, args[0]) for level, _, args in records] == [
        ("INFO", "pool_rs_a"), ("ERROR", "pool_rs_missing"), ("WARNING", "pool_rs_missing"), ("INFO", "pool_rs_b"),
    ]
    error = records[1][2][1]
    assert isinstance(error, Exception) and "pool_rs_missing" in str(error)
    assert records[0] == ("INFO", "Created ClickHouse pool '%s' with %s permanent + %s overflow clients",
                          ("pool_rs_a", 2, 2))
    for db, size in (("pool_rs_a", 2), ("pool_rs_b", 3)):
        entry = m._pools[db]
        assert len(entry.clients) == size and all(type(c) is ClickHouseClient for c in entry.clients)
        assert {current_database(c) for c in entry.clients} == {db}


def test_credentials_from_the_environment_authenticate_as_the_second_user(server, manager, monkeypatch, log_records):
    # The base settings name the second user with a wrong password: only a database whose password
    # variable is set can connect.
    base = server.config(username="vestry_app", password="not-the-password-7Qx", log_name=LOG_NAME)
    monkeypatch.setenv("POOL_RS_A_PASSWORD", server.secret_password)
    monkeypatch.delenv("POOL_RS_B_PASSWORD", raising=False)
    m = manager({"pool_rs_a": 1, "pool_rs_b": 1}, base=base)
    assert list(m._pools) == ["pool_rs_a"]
    records = log_records()
    assert [(level, args[0]) for level, _, args in records][1:] == [("ERROR", "pool_rs_b"), ("WARNING", "pool_rs_b")]
    # The logged failure names the database, never a password.
    logged = " ".join(msg % args for _, msg, args in records)
    assert "not-the-password-7Qx" not in logged and server.secret_password not in logged
    cfg = m._pools["pool_rs_a"].config
    assert (cfg.username, cfg.password, cfg.database) == ("vestry_app", server.secret_password, "pool_rs_a")
    with m.acquire("pool_rs_a") as c:
        assert current_database(c) == "pool_rs_a"
    # The user name can come from the environment too, with the base settings' user left as default.
    monkeypatch.setenv("POOL_RS_B_USERNAME", "vestry_app")
    monkeypatch.setenv("POOL_RS_B_PASSWORD", server.secret_password)
    m2 = manager({"pool_rs_b": 1}, base=server.config(log_name=LOG_NAME))
    assert m2._pools["pool_rs_b"].config.username == "vestry_app"
    assert m2.get_client("pool_rs_b").execute("SELECT 40 + 2") == [(42,)]


def test_overflow_against_the_server_when_both_permanent_clients_are_busy(manager):
    m = manager({"pool_rs_a": 2}, max_overflow=1)
    entry = m._pools["pool_rs_a"]
    release = threading.Event()

    def long_query(client):
        client.execute("SELECT sleep(2)")

    runners = [threading.Thread(target=long_query, args=(c,)) for c in entry.clients]
    for r in runners:
        r.start()
    try:
        while m.pool_status("pool_rs_a")["permanent_busy"] < 2:
            assert all(r.is_alive() for r in runners), "a long query ended before both clients were seen busy"
            release.wait(0.01)
        with m.acquire("pool_rs_a") as overflow:
            assert overflow not in entry.clients and type(overflow) is ClickHouseClient
            assert current_database(overflow) == "pool_rs_a"
            report = m.pool_status("pool_rs_a")
            assert report["overflow_active"] == 1
            with m.acquire("pool_rs_a") as third:
                assert third in entry.clients  # round robin: it waits for its turn on the client's lock
        assert m.pool_status("pool_rs_a")["overflow_active"] == 0
    finally:
        for r in runners:
            r.join()
    assert m.pool_status("pool_rs_a")["permanent_busy"] == 0


def test_many_threads_and_tasks_at_once_with_status_during_the_load(manager):
    m = manager({"pool_rs_a": 2, "pool_rs_b": 1}, max_overflow=2)
    threads_n, per_thread, tasks_n = 6, 15, 12
    errors, reports = [], []
    done = threading.Event()
    handed_out = {"overflow": 0, "permanent": 0}
    guard = threading.Lock()

    def sync_worker(i):
        try:
            for j in range(per_thread):
                db = DATABASES[(i + j) % 2]
                with m.acquire(db) as c:
                    with guard:
                        handed_out["permanent" if c in m._pools[db].clients else "overflow"] += 1
                    rows = c.execute(f"SELECT {i * 1000 + j}, currentDatabase(), sleep(0.01)")
                    assert rows[0][:2] == (i * 1000 + j, db)
        except BaseException as e:
            errors.append(e)

    async def task(k):
        db = DATABASES[k % 2]
        with m.acquire_async(db) as ac:
            rows = await ac.execute(f"SELECT {k}, currentDatabase(), sleep(0.01)")
            more = await ac.query("SELECT number FROM system.numbers LIMIT 3")
        return rows[0][:2], more

    async def all_tasks():
        return await asyncio.gather(*(task(k) for k in range(tasks_n)))

    def monitor():
        while not done.is_set():
            for db in DATABASES:
                reports.append(m.pool_status(db))

    mon = threading.Thread(target=monitor)
    mon.start()
    workers = [threading.Thread(target=sync_worker, args=(i,)) for i in range(threads_n)]
    for w in workers:
        w.start()
    results = asyncio.run(all_tasks())
    for w in workers:
        w.join()
    done.set()
    mon.join()

    assert errors == []
    assert [r[0] for r in results] == [(k, DATABASES[k % 2]) for k in range(tasks_n)]
    assert all(more == [{"number": 0}, {"number": 1}, {"number": 2}] for _, more in results)
    assert handed_out["permanent"] + handed_out["overflow"] == threads_n * per_thread
    assert reports
    for r in reports:
        assert list(r) == ["db", "permanent_size", "max_overflow", "overflow_active", "permanent_busy"]
        assert 0 <= r["overflow_active"] <= 2
        assert 0 <= r["permanent_busy"] <= r["permanent_size"]
    assert any(r["permanent_busy"] or r["overflow_active"] for r in reports)
    for db in DATABASES:
        assert m.pool_status(db)["overflow_active"] == 0
        assert m._pools[db]._overflow_count == 0


def test_one_time_clients_and_unknown_databases(manager, log_records):
    m = manager({"pool_rs_a": 1})
    with m.acquire("pool_rs_b") as c:
        assert current_database(c) == "pool_rs_b"
    with pytest.raises(KeyError) as caught:
        m.get_client("pool_rs_nowhere")
    assert caught.value.args == ("Unknown db pool 'pool_rs_nowhere' or connection failed.",)
    assert log_records()[-1][:2] == ("ERROR", "Failed to connect to ClickHouse db '%s': %s")
    one_time = m.get_client("pool_rs_b")
    try:
        assert current_database(one_time) == "pool_rs_b"
    finally:
        one_time.close()


def test_close_all_closes_the_permanent_clients_and_leaves_them_in_place(manager):
    m = manager({"pool_rs_a": 2, "pool_rs_b": 1})
    clients = [c for e in m._pools.values() for c in e.clients]
    assert [current_database(c) for c in clients] == ["pool_rs_a", "pool_rs_a", "pool_rs_b"]
    with m.acquire("pool_rs_b") as one_time_holder:
        pass
    assert m.close_all() is None
    assert all(repr(c).endswith(" closed>") for c in clients)
    assert [c for e in m._pools.values() for c in e.clients] == clients
    assert m.pool_status("pool_rs_a") == {"db": "pool_rs_a", "permanent_size": 2, "max_overflow": 5,
                                          "overflow_active": 0, "permanent_busy": 0}
    # The manager keeps lending its clients; what a closed client does is the client's business.
    with m.acquire("pool_rs_a") as c:
        assert c is clients[0]
        with pytest.raises(RuntimeError, match="is closed"):
            c.execute("SELECT 1")
    assert m.close_all() is None
    assert one_time_holder is clients[2]
