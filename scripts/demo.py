"""vestry demonstration: one pool per database on one ClickHouse server, used from threads and asyncio.

    make demo                      # starts a throw-away local server (Debian's clickhouse-server)
    CLICKHOUSE_HOST=db.internal CLICKHOUSE_PORT=8123 python scripts/demo.py   # or use your own

With your own server, CLICKHOUSE_USERNAME and CLICKHOUSE_PASSWORD give the base credentials; the demo
creates the databases demo_events, demo_metrics and demo_audit there (and leaves them).

What it shows, in order:
1. a ClickHousePoolFactory over three databases (plus one that does not exist, which is skipped);
2. tables created with vestry.joinery through borrowed clients;
3. a mixed workload: threads borrowing with ``manager.acquire`` and asyncio tasks borrowing with
   ``manager.acquire_async``, more of them than there are permanent clients, so the pools go into
   overflow; a monitor prints ``pool_status`` while it runs;
4. ``get_table_info`` for each table, and ``close_all``.
"""
from __future__ import annotations

import asyncio
import datetime
import importlib.util
import logging
import os
import random
import sys
import threading
import time
from pathlib import Path

from vestry import joinery
from vestry.client import ClickHouseClient
from vestry.config import ClickHouseConfig
from vestry.pool import ClickHousePoolFactory, ClickHousePoolManager

ROOT = Path(__file__).resolve().parent.parent
LOG_NAME = "demo.db"

# Database -> number of permanent clients. demo_missing does not exist: its connection probe fails
# and the manager skips it (an ERROR and a WARNING line), which is how an unreachable database looks.
DB_POOL_MAP = {"demo_events": 2, "demo_metrics": 2, "demo_audit": 1, "demo_missing": 1}
MAX_OVERFLOW = 2

TABLES = {
    "demo_events": joinery.create_table_initializer(
        table_name="page_views",
        columns={"ts": "DateTime", "user_id": "UInt32", "path": "String", "worker": "String"},
        engine="MergeTree()",
        order_by=["user_id", "ts"],
        partition_by="toYYYYMM(ts)",
    ),
    "demo_metrics": joinery.create_table_initializer(
        table_name="samples",
        columns={"ts": "DateTime", "name": "String", "value": "Float64"},
        engine="MergeTree()",
        order_by=["name", "ts"],
    ),
    "demo_audit": joinery.create_table_initializer(
        table_name="entries",
        columns={"ts": "DateTime", "actor": "String", "action": "String"},
        order_by="ts",
    ),
}
TABLE_OF = {"demo_events": "page_views", "demo_metrics": "samples", "demo_audit": "entries"}


def base_config() -> tuple[ClickHouseConfig, object | None]:
    """Settings for a server given in the environment, or a throw-away local server started here."""
    host, port = os.environ.get("CLICKHOUSE_HOST"), os.environ.get("CLICKHOUSE_PORT")
    if host or port:
        config = ClickHouseConfig(
            host=host or "localhost",
            port=int(port or 8123),
            username=os.environ.get("CLICKHOUSE_USERNAME", "default"),
            password=os.environ.get("CLICKHOUSE_PASSWORD", ""),
            log_name=LOG_NAME,
        )
        return config, None
    # The same throw-away server the tests use (tests/clickhouse_server.py), loaded by path.
    spec = importlib.util.spec_from_file_location("clickhouse_server", ROOT / "tests" / "clickhouse_server.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    print("Starting a local ClickHouse server ...", flush=True)
    server = module.ClickHouseServer().start()
    print(f"ClickHouse is listening on {server.url}", flush=True)
    return ClickHouseConfig(host=server.host, port=server.http_port, log_name=LOG_NAME), server


def create_databases(config: ClickHouseConfig) -> None:
    admin = ClickHouseClient(config)  # connected to the base database
    try:
        for db in TABLE_OF:
            admin.execute(f"CREATE DATABASE IF NOT EXISTS {db}")
    finally:
        admin.close()


def create_tables(manager: ClickHousePoolManager) -> None:
    for db, ddl in TABLES.items():
        with manager.acquire(db) as client:
            client.execute(ddl)
        print(f"[{db}] {ddl.splitlines()[0]} ...")


def print_status(manager: ClickHousePoolManager, label: str, databases=TABLE_OF) -> None:
    parts = []
    for db in databases:
        s = manager.pool_status(db)
        if "error" in s:
            parts.append(f"{db}: {s['error']}")
        else:
            parts.append(
                f"{db}: busy {s['permanent_busy']}/{s['permanent_size']}, overflow {s['overflow_active']}/{s['max_overflow']}"
            )
    print(f"  [{label}] " + " | ".join(parts), flush=True)


def thread_worker(manager: ClickHousePoolManager, worker: int, rounds: int, counts: dict, guard: threading.Lock) -> None:
    """Synchronous code: borrow a client per operation with `with manager.acquire(db) as client:`."""
    rng = random.Random(worker)
    for i in range(rounds):
        now = datetime.datetime.now().replace(microsecond=0)
        with manager.acquire("demo_events") as client:
            client.insert(
                "page_views",
                [(now, rng.randrange(1000), f"/page/{rng.randrange(20)}", f"thread-{worker}") for _ in range(50)],
                ["ts", "user_id", "path", "worker"],
            )
        with manager.acquire("demo_metrics") as client:
            # sleep() keeps the client busy for a moment, as a slower query would, so that the
            # other borrowers find the permanent clients taken and the pool overflows.
            client.execute("SELECT count(), sleep(0.05) FROM system.one")
            client.insert("samples", [(now, "latency_ms", rng.uniform(1, 50))], ["ts", "name", "value"])
        with guard:
            counts["thread operations"] += 3


async def async_worker(manager: ClickHousePoolManager, task: int, rounds: int, counts: dict) -> None:
    """asyncio code: `with manager.acquire_async(db) as db_client:` and await its operations."""
    for i in range(rounds):
        now = datetime.datetime.now().replace(microsecond=0)
        with manager.acquire_async("demo_audit") as audit:
            await audit.insert("entries", [(now, f"task-{task}", f"step {i}")], ["ts", "actor", "action"])
        with manager.acquire_async("demo_events") as events:
            top = await events.query(
                "SELECT path, count() AS views, sleep(0.02) AS pause FROM page_views GROUP BY path ORDER BY views DESC LIMIT 1"
            )
        counts["async operations"] += 2
        counts["last top page"] = top[0]["path"] if top else None


def run_workload(manager: ClickHousePoolManager) -> None:
    counts = {"thread operations": 0, "async operations": 0, "last top page": None}
    guard = threading.Lock()
    done = threading.Event()
    peaks = {db: 0 for db in TABLE_OF}

    def monitor():
        while not done.wait(0.25):
            for db in TABLE_OF:
                peaks[db] = max(peaks[db], manager.pool_status(db)["overflow_active"])
            print_status(manager, "running")

    async def all_tasks():
        await asyncio.gather(*(async_worker(manager, t, rounds=6, counts=counts) for t in range(8)))

    threads = [threading.Thread(target=thread_worker, args=(manager, w, 8, counts, guard)) for w in range(6)]
    watcher = threading.Thread(target=monitor)
    started = time.perf_counter()
    watcher.start()
    for t in threads:
        t.start()
    asyncio.run(all_tasks())
    for t in threads:
        t.join()
    done.set()
    watcher.join()
    elapsed = time.perf_counter() - started
    print(
        f"Workload done in {elapsed:.1f} s: {counts['thread operations']} operations from 6 threads, "
        f"{counts['async operations']} from 8 asyncio tasks; most viewed page {counts['last top page']}"
    )
    print("Highest overflow seen per database: " + ", ".join(f"{db} {n}" for db, n in peaks.items()))
    print_status(manager, "after")


def main() -> int:
    logging.basicConfig(level=logging.INFO, format="%(levelname)-7s %(name)s: %(message)s", stream=sys.stdout)
    config, server = base_config()
    try:
        create_databases(config)

        print("\n== Building the pools (demo_missing does not exist and is skipped) ==")
        factory = ClickHousePoolFactory(config, DB_POOL_MAP, allow_on_demand=True, max_overflow=MAX_OVERFLOW)
        manager = factory.build()
        print_status(manager, "idle", DB_POOL_MAP)

        print("\n== Creating tables with vestry.joinery ==")
        create_tables(manager)

        print("\n== Mixed workload: threads use acquire(), asyncio tasks use acquire_async() ==")
        run_workload(manager)

        print("\n== get_table_info ==")
        for db, table in TABLE_OF.items():
            with manager.acquire(db) as client:
                info = joinery.get_table_info(client, table)
            print(f"[{db}] {table}: {info}")

        manager.close_all()
        print("\nAll pools closed.")
    finally:
        if server is not None:
            server.stop()
            print("Local ClickHouse server stopped.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
