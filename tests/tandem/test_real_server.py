"""The adapter over the real client and a real ClickHouse server."""
import asyncio
import logging
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from vestry import tandem
from vestry.client import ClickHouseClient, ClickHouseError

LOG_NAME = "vestry.tests.tandem.server"
CLIENTS = 4


@pytest.fixture
def clients(clickhouse_server):
    made = [ClickHouseClient(clickhouse_server.config(log_name=LOG_NAME)) for _ in range(CLIENTS)]
    yield made
    for client in made:
        client.close()


@pytest.fixture
def table(clickhouse_server, request):
    name = "tandem_" + request.node.name.split("[")[0][-40:]
    clickhouse_server.query(f"DROP TABLE IF EXISTS {name}")
    clickhouse_server.query(f"CREATE TABLE {name} (id UInt32, label String) ENGINE = MergeTree() ORDER BY id")
    yield name
    clickhouse_server.query(f"DROP TABLE IF EXISTS {name}")


def test_many_concurrent_inserts_and_queries(clients, table, caplog):
    caplog.set_level(logging.DEBUG, logger=LOG_NAME)
    adapters = [tandem.AsyncClickHouseClient(c) for c in clients]
    batches = [[(b * 10 + i, f"row {b * 10 + i}") for i in range(10)] for b in range(12)]

    async def main():
        await asyncio.gather(*(
            adapters[b % CLIENTS].insert(table, rows, ["id", "label"]) for b, rows in enumerate(batches)
        ))
        queries = []
        for n in range(40):
            adapter = adapters[n % CLIENTS]
            queries.append(adapter.fetch_one(f"SELECT id, label FROM {table} WHERE id = %(id)s", {"id": n}))
            queries.append(adapter.fetch_all(f"SELECT id FROM {table} WHERE id < %(n)s ORDER BY id", {"n": n}))
            queries.append(adapter.execute(f"SELECT count() FROM {table} WHERE id >= %(n)s", {"n": n}))
        return await asyncio.gather(*queries)

    results = asyncio.run(main())
    for n in range(40):
        one, all_rows, counted = results[3 * n : 3 * n + 3]
        assert one == {"id": n, "label": f"row {n}"}
        assert all_rows == [{"id": i} for i in range(n)]
        assert [tuple(r) for r in counted] == [(120 - n,)]
    messages = [r.msg for r in caplog.records if r.name == LOG_NAME]
    assert messages.count("Async insert request") == 12
    assert messages.count("Async fetch_one request") == messages.count("Async execute request") == 40


def test_query_and_missing_rows_over_one_shared_client(clients, table):
    adapter = tandem.AsyncClickHouseClient(clients[0])

    async def main():
        await adapter.insert(table, [(1, "a"), (2, "b")])
        return await asyncio.gather(
            adapter.query(f"SELECT label FROM {table} ORDER BY id"),
            adapter.fetch_one(f"SELECT label FROM {table} WHERE id = 99"),
            adapter.fetch_all(f"SELECT label FROM {table} WHERE id = 99"),
            *(adapter.execute("SELECT %(n)s + 1", {"n": n}) for n in range(20)),
        )

    labels, missing_one, missing_all, *sums = asyncio.run(main())
    assert labels == [{"label": "a"}, {"label": "b"}]
    assert missing_one is None and missing_all == []
    assert [tuple(r) for rows in sums for r in rows] == [(n + 1,) for n in range(20)]


def test_server_errors_arrive_as_the_clients_own_exception(clients):
    adapter = tandem.AsyncClickHouseClient(clients[0])
    with pytest.raises(ClickHouseError) as failure:
        asyncio.run(adapter.query("SELECT * FROM tandem_no_such_table"))
    assert "tandem_no_such_table" in str(failure.value)
    assert asyncio.run(adapter.fetch_one("SELECT 1 AS one")) == {"one": 1}


class Signalling:
    """Forwards to a real client and reports when an insert has reached it and when it returned."""

    def __init__(self, client):
        self.client, self.config = client, client.config
        self.started, self.finished = threading.Event(), threading.Event()

    def insert(self, *args):
        self.started.set()
        try:
            return self.client.insert(*args)
        finally:
            self.finished.set()

    def fetch_one(self, *args):
        return self.client.fetch_one(*args)


def test_a_cancelled_insert_that_started_still_writes_its_rows(clients, table):
    real = clients[0]
    client = Signalling(real)
    adapter = tandem.AsyncClickHouseClient(client)

    async def main():
        loop = asyncio.get_running_loop()
        assert real._lock.acquire(blocking=False)  # the started insert waits on the busy client
        try:
            task = loop.create_task(adapter.insert(table, [(1, "late"), (2, "late")]))
            await loop.run_in_executor(None, client.started.wait, 30)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert not client.finished.is_set()
        finally:
            real._lock.release()
        await loop.run_in_executor(None, client.finished.wait, 30)
        return await adapter.fetch_one(f"SELECT count() AS n FROM {table}")

    assert asyncio.run(main()) == {"n": 2}


def test_a_cancelled_insert_still_queued_writes_nothing(clients, table):
    adapter = tandem.AsyncClickHouseClient(clients[0])

    async def main():
        loop = asyncio.get_running_loop()
        gate = threading.Event()
        with ThreadPoolExecutor(1) as executor:
            loop.set_default_executor(executor)
            busy = loop.run_in_executor(None, gate.wait, 30)
            task = loop.create_task(adapter.insert(table, [(1, "never")]))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            gate.set()
            await busy
            return await adapter.fetch_one(f"SELECT count() AS n FROM {table}")

    assert asyncio.run(main()) == {"n": 0}
