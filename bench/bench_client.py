"""vestry.client against the common Python ClickHouse drivers, on one local server, in one run.

    python -m bench client

Measures, for each driver in a fresh interpreter of its own (so no driver's garbage or caches
disturb another's figures):
- SELECT of 1,000,000 rows of (UInt64, Int32, Float64, String, DateTime, Nullable(String),
  Array(UInt32)) into Python rows, in rows per second (best of 3);
- INSERT of the same 1,000,000 rows, in rows per second (best of 3);
- `SELECT 1` on a warm client, median time per call;
- the peak memory of the 1,000,000-row SELECT: the rise of the process's peak resident size over its
  size just before the query, in a separate fresh process.

Peers: clickhouse-driver (native TCP protocol) and clickhouse-connect (HTTP), when installed and able
to talk to the server; a peer that cannot is reported with the reason and left out of the ratios.
A server is started for the run with tests/clickhouse_server.py, unless VESTRY_BENCH_HTTP_PORT and
VESTRY_BENCH_TCP_PORT (and optionally VESTRY_BENCH_HOST) name a running one. VESTRY_BENCH_ROWS
changes the row count.
"""
from __future__ import annotations

import datetime
import gc
import importlib.util
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
ROWS = int(os.environ.get("VESTRY_BENCH_ROWS", "1000000"))
REPEATS = 3
PINGS = 500



def select_sql(rows: int) -> str:
    """The benchmark's SELECT of `rows` rows."""
    return f"""
SELECT number AS u64, toInt32(number % 100000 - 50000) AS i32, number / 3 AS f64,
       concat('name_', toString(number % 1000)) AS s, toDateTime(1700000000 + number) AS dt,
       if(number % 3 = 0, NULL, toString(number)) AS ns, range(toUInt32(number % 5)) AS arr
FROM system.numbers LIMIT {rows}
"""


SELECT_SQL = select_sql(ROWS)
COLUMNS = ["u64", "i32", "f64", "s", "dt", "ns", "arr"]
TABLE_DDL = (
    "CREATE TABLE {table} (u64 UInt64, i32 Int32, f64 Float64, s String, dt DateTime, "
    "ns Nullable(String), arr Array(UInt32)) ENGINE = Memory"
)
DRIVERS = ["vestry", "clickhouse-driver", "clickhouse-connect"]


def make_rows(count: int = ROWS) -> list[tuple]:
    """The rows that SELECT_SQL returns (the first `count` of them), built in Python for the INSERT runs."""
    start = datetime.datetime(2023, 11, 14, 22, 13, 20)
    second = datetime.timedelta(seconds=1)
    return [
        (i, i % 100000 - 50000, i / 3, f"name_{i % 1000}", start + i * second, None if i % 3 == 0 else str(i),
         list(range(i % 5)))
        for i in range(count)
    ]


# -- one driver each -------------------------------------------------------------------------------


class Vestry:
    def __init__(self, host, http_port, tcp_port):
        from vestry.client import ClickHouseClient
        from vestry.config import ClickHouseConfig

        self.client = ClickHouseClient(ClickHouseConfig(host=host, port=http_port))

    def select(self, sql):
        return self.client.execute(sql)

    def insert(self, table, rows):
        self.client.insert(table, rows)

    def command(self, sql):
        self.client.execute(sql)


class ClickHouseDriver:
    def __init__(self, host, http_port, tcp_port):
        from clickhouse_driver import Client

        self.client = Client(host=host, port=tcp_port)

    def select(self, sql):
        return self.client.execute(sql)

    def insert(self, table, rows):
        self.client.execute(f"INSERT INTO {table} ({', '.join(COLUMNS)}) VALUES", rows)

    def command(self, sql):
        self.client.execute(sql)


class ClickHouseConnect:
    def __init__(self, host, http_port, tcp_port):
        import clickhouse_connect

        self.client = clickhouse_connect.get_client(host=host, port=http_port)

    def select(self, sql):
        return self.client.query(sql).result_rows

    def insert(self, table, rows):
        self.client.insert(table, rows, column_names=COLUMNS)

    def command(self, sql):
        self.client.command(sql)


CLASSES = {"vestry": Vestry, "clickhouse-driver": ClickHouseDriver, "clickhouse-connect": ClickHouseConnect}


def timed(action) -> float:
    """Seconds for `action`, including the collection of the young objects it left: a driver that holds
    the collector off while it builds rows leaves that work for later, and it is part of the cost."""
    gc.collect()
    start = time.perf_counter()
    action()
    gc.collect(0)
    return time.perf_counter() - start


def speed_worker(driver, host, http_port, tcp_port) -> dict:
    d = CLASSES[driver](host, http_port, tcp_port)
    for _ in range(20):
        d.select("SELECT 1")
    pings = []
    for _ in range(PINGS):
        start = time.perf_counter()
        d.select("SELECT 1")
        pings.append(time.perf_counter() - start)

    selects = []
    for _ in range(REPEATS):
        result = []
        selects.append(timed(lambda: result.append(d.select(SELECT_SQL))))
        assert len(result[0]) == ROWS, f"{driver} returned {len(result[0])} rows"
        del result

    rows = make_rows()
    table = "vestry_bench_" + driver.replace("-", "_")
    d.command(f"DROP TABLE IF EXISTS {table}")
    d.command(TABLE_DDL.format(table=table))
    inserts = []
    for _ in range(REPEATS):
        d.command(f"TRUNCATE TABLE {table}")
        inserts.append(timed(lambda: d.insert(table, rows)))
    count = d.select(f"SELECT count() FROM {table}")[0][0]
    d.command(f"DROP TABLE {table}")
    assert count == ROWS, f"{driver} inserted {count} rows"
    return {"select": min(selects), "insert": min(inserts), "ping": statistics.median(pings)}


def memory_worker(driver, host, http_port, tcp_port) -> dict:
    d = CLASSES[driver](host, http_port, tcp_port)
    d.select("SELECT 1")
    gc.collect()
    # ru_maxrss is in KiB on Linux; the peak only ever grows, so the rise is what the query needed at most.
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    rows = d.select(SELECT_SQL)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert len(rows) == ROWS
    return {"peak_mib": (peak - before) / 1024}


def run_worker(kind, driver, endpoint) -> dict:
    """Runs one measurement in a fresh interpreter; {'error': ...} if the driver cannot."""
    cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--worker", kind, driver, *map(str, endpoint)]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
    if proc.returncode != 0:
        lines = [line for line in proc.stderr.strip().splitlines() if line.strip()]
        return {"error": lines[-1] if lines else f"exit status {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


# -- the run ---------------------------------------------------------------------------------------


def load_server_class():
    path = ROOT / "tests" / "clickhouse_server.py"
    spec = importlib.util.spec_from_file_location("vestry_bench_clickhouse_server", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.ClickHouseServer


def measure(endpoint) -> dict:
    results = {}
    for driver in DRIVERS:
        print(f"  measuring {driver} ...", flush=True)
        speed = run_worker("speed", driver, endpoint)
        if "error" in speed:
            results[driver] = speed
            continue
        memory = run_worker("memory", driver, endpoint)
        results[driver] = {**speed, **memory}
    return results


def report(results: dict) -> None:
    print(f"\n{ROWS:,} rows of (UInt64, Int32, Float64, String, DateTime, Nullable(String), Array(UInt32))")
    header = f"{'driver':<20} {'SELECT rows/s':>14} {'INSERT rows/s':>14} {'SELECT 1 (ms)':>14} {'SELECT peak MiB':>16}"
    print(header)
    print("-" * len(header))
    for driver, r in results.items():
        if "error" in r:
            print(f"{driver:<20} not measured: {r['error']}")
            continue
        peak = f"{r['peak_mib']:.0f}" if "peak_mib" in r else "-"
        print(f"{driver:<20} {ROWS / r['select']:>14,.0f} {ROWS / r['insert']:>14,.0f} {r['ping'] * 1000:>14.3f} {peak:>16}")
    ours = results.get("vestry", {})
    if "error" in ours:
        print("\nvestry could not be measured")
        return
    goals = {"clickhouse-driver": (3.0, 2.0)}
    print("\nratios (vestry / peer; for SELECT 1 and memory, peer / vestry: above 1 is better for vestry)")
    for driver, r in results.items():
        if driver == "vestry" or "error" in r:
            continue
        select_ratio = r["select"] / ours["select"]
        insert_ratio = r["insert"] / ours["insert"]
        ping_ratio = r["ping"] / ours["ping"]
        memory_ratio = r["peak_mib"] / ours["peak_mib"] if "peak_mib" in r and "peak_mib" in ours else float("nan")
        print(f"  vs {driver}: SELECT {select_ratio:.2f}x, INSERT {insert_ratio:.2f}x, "
              f"SELECT 1 {ping_ratio:.2f}x, peak memory {memory_ratio:.2f}x")
        if driver in goals:
            select_goal, insert_goal = goals[driver]
            met = {
                f"SELECT >= {select_goal}x": select_ratio >= select_goal,
                f"INSERT >= {insert_goal}x": insert_ratio >= insert_goal,
                "SELECT 1 no slower": ping_ratio >= 1.0,
                "peak memory no more": memory_ratio >= 1.0,
            }
            print("    goals: " + ", ".join(f"{name}: {'met' if ok else 'NOT met'}" for name, ok in met.items()))


def main() -> None:
    host = os.environ.get("VESTRY_BENCH_HOST", "127.0.0.1")
    http_port, tcp_port = os.environ.get("VESTRY_BENCH_HTTP_PORT"), os.environ.get("VESTRY_BENCH_TCP_PORT")
    if http_port and tcp_port:
        report(measure((host, int(http_port), int(tcp_port))))
        return
    server = load_server_class()()
    server.start()
    try:
        report(measure((server.host, server.http_port, server.tcp_port)))
    finally:
        server.stop()


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "--worker":
        kind, driver, host, http_port, tcp_port = sys.argv[2:]
        worker = speed_worker if kind == "speed" else memory_worker
        print(json.dumps(worker(driver, host, int(http_port), int(tcp_port))))
    else:
        main()
