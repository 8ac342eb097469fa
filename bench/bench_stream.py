"""Streaming reads and inserts of 10,000,000 rows: vestry against clickhouse-driver, in one run.

    python -m bench stream

Each measurement runs in a fresh interpreter of its own (so no driver's garbage or caches disturb
another's figures); the drivers take turns, three rounds (VESTRY_BENCH_REPEATS), and each one's best
time and highest memory rise are kept, so that a burst of other work on the machine does not decide
a ratio:
- SELECT of the client benchmark's seven columns (bench_client.py) over 10,000,000 rows, streamed and
  each row discarded: vestry's `iter_rows` against clickhouse-driver's `execute_iter`;
- INSERT of 10,000,000 such rows from a generator: vestry's `insert` against clickhouse-driver's
  `execute("INSERT ... VALUES", rows)`, both handed the same kind of generator.

For each: rows per second, and the peak memory, as the rise of the process's peak resident size
(VmHWM of /proc/self/status) over its value just before the measured call. The generator yields rows
from a pool of 65,536 prebuilt tuples (the values of bench_client.make_rows), cycled: it costs about
0.25 µs a row and holds no more than the pool, so what grows or takes time is the client's.

The goals: streamed SELECT at least 3x clickhouse-driver's rows/s with a memory rise of at most 64 MiB
and no more than clickhouse-driver's; INSERT at least 2x with a rise of at most 64 MiB.
A server is started for the run (tests/clickhouse_server.py) unless VESTRY_BENCH_HTTP_PORT and
VESTRY_BENCH_TCP_PORT name a running one; VESTRY_BENCH_STREAM_ROWS changes the row count.
"""
from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import time

from bench.bench_client import COLUMNS, ROOT, TABLE_DDL, load_server_class, make_rows, select_sql

ROWS = int(os.environ.get("VESTRY_BENCH_STREAM_ROWS", "10000000"))
REPEATS = int(os.environ.get("VESTRY_BENCH_REPEATS", "3"))
POOL_ROWS = 65536
MEMORY_GOAL_MIB = 64
SELECT_SQL = select_sql(ROWS)
TABLE = "vestry_bench_stream"
DRIVERS = ["vestry", "clickhouse-driver"]


def peak_kib() -> int:
    """The process's peak resident size so far (VmHWM), in KiB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def generated(pool, count):
    size = len(pool)
    for i in range(count):
        yield pool[i % size]


class Vestry:
    def __init__(self, host, http_port, tcp_port):
        from vestry.client import ClickHouseClient
        from vestry.config import ClickHouseConfig

        self.client = ClickHouseClient(ClickHouseConfig(host=host, port=http_port))

    def stream(self, sql):
        return self.client.iter_rows(sql)

    def insert(self, rows):
        self.client.insert(TABLE, rows, COLUMNS)

    def command(self, sql):
        return self.client.execute(sql)


class ClickHouseDriver:
    def __init__(self, host, http_port, tcp_port):
        from clickhouse_driver import Client

        self.client = Client(host=host, port=tcp_port)

    def stream(self, sql):
        return self.client.execute_iter(sql)

    def insert(self, rows):
        self.client.execute(f"INSERT INTO {TABLE} ({', '.join(COLUMNS)}) VALUES", rows)

    def command(self, sql):
        return self.client.execute(sql)


CLASSES = {"vestry": Vestry, "clickhouse-driver": ClickHouseDriver}


def measured(action) -> dict:
    gc.collect()
    before = peak_kib()
    start, cpu = time.perf_counter(), time.process_time()
    count = action()
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    return {"rows": count, "seconds": seconds, "cpu_seconds": cpu, "peak_rise_mib": (peak_kib() - before) / 1024}


def worker(kind, driver, host, http_port, tcp_port) -> dict:
    d = CLASSES[driver](host, http_port, tcp_port)
    d.command("SELECT 1")
    if kind == "select":

        def read():
            count = 0
            for _ in d.stream(SELECT_SQL):
                count += 1
            return count

        result = measured(read)
    else:
        pool = make_rows(POOL_ROWS)
        d.command(f"DROP TABLE IF EXISTS {TABLE}")
        d.command(TABLE_DDL.format(table=TABLE))
        result = measured(lambda: d.insert(generated(pool, ROWS)) or ROWS)
        result["rows"] = d.command(f"SELECT count() FROM {TABLE}")[0][0]
        d.command(f"DROP TABLE {TABLE}")
    assert result["rows"] == ROWS, f"{driver} {kind}: {result['rows']} rows"
    return result


def run_worker(kind, driver, endpoint) -> dict:
    cmd = [sys.executable, "-m", "bench.bench_stream", "--worker", kind, driver, *map(str, endpoint)]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=3600, cwd=ROOT)
    if proc.returncode != 0:
        lines = [line for line in proc.stderr.strip().splitlines() if line.strip()]
        return {"error": lines[-1] if lines else f"exit status {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def best_of(kept: dict | None, new: dict) -> dict:
    """The best time and the highest memory rise of the rounds so far; an error stands."""
    if kept is None or "error" in new:
        return new
    if "error" in kept:
        return kept
    best = min((kept, new), key=lambda r: r["seconds"])
    return {**best, "peak_rise_mib": max(kept["peak_rise_mib"], new["peak_rise_mib"])}


def report(results: dict) -> None:
    print(f"\n{ROWS:,} rows of (UInt64, Int32, Float64, String, DateTime, Nullable(String), Array(UInt32))")
    header = f"{'measurement':<30} {'rows/s':>12} {'peak rise MiB':>14}"
    print(header)
    print("-" * len(header))
    for (kind, driver), r in results.items():
        name = f"{kind} {driver}"
        if "error" in r:
            print(f"{name:<30} not measured: {r['error']}")
            continue
        print(f"{name:<30} {r['rows'] / r['seconds']:>12,.0f} {r['peak_rise_mib']:>14.1f}")
    goals = {"select": 3.0, "insert": 2.0}
    print("\nratios (vestry / clickhouse-driver for rows/s; clickhouse-driver / vestry for memory)")
    for kind, goal in goals.items():
        ours, theirs = results[(kind, "vestry")], results[(kind, "clickhouse-driver")]
        if "error" in ours or "error" in theirs:
            print(f"  {kind}: not compared")
            continue
        speed = theirs["seconds"] / ours["seconds"]
        memory = theirs["peak_rise_mib"] / max(ours["peak_rise_mib"], 0.1)
        met = {
            f"rows/s >= {goal}x": speed >= goal,
            f"memory rise <= {MEMORY_GOAL_MIB} MiB": ours["peak_rise_mib"] <= MEMORY_GOAL_MIB,
        }
        if kind == "select":
            met["memory no more than clickhouse-driver's"] = memory >= 1.0
        print(f"  {kind}: rows/s {speed:.2f}x, memory {memory:.2f}x; goals: "
              + ", ".join(f"{name}: {'met' if ok else 'NOT met'}" for name, ok in met.items()))


def main() -> None:
    host = os.environ.get("VESTRY_BENCH_HOST", "127.0.0.1")
    http_port, tcp_port = os.environ.get("VESTRY_BENCH_HTTP_PORT"), os.environ.get("VESTRY_BENCH_TCP_PORT")
    server = None
    if not (http_port and tcp_port):
        server = load_server_class()().start()
        http_port, tcp_port = server.http_port, server.tcp_port
    try:
        results = {}
        for kind in ("select", "insert"):
            for round_number in range(REPEATS):
                for driver in DRIVERS:
                    print(f"  measuring {kind} with {driver} (round {round_number + 1}) ...", flush=True)
                    r = run_worker(kind, driver, (host, int(http_port), int(tcp_port)))
                    results[(kind, driver)] = best_of(results.get((kind, driver)), r)
        report(results)
    finally:
        if server:
            server.stop()


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "--worker":
        kind, driver, host, http_port, tcp_port = sys.argv[2:]
        print(json.dumps(worker(kind, driver, host, int(http_port), int(tcp_port))))
    else:
        main()
