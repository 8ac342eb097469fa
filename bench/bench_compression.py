"""Compressed request bodies: what compression=True costs and saves on an INSERT, in one run.

    python -m bench compression

The INSERT of bench_client's 1,000,000-row table (VESTRY_BENCH_ROWS changes the count):
- on loopback, vestry with compression=False and True: rows per second (best of 3) and the bytes
  the client sent (counted by a loopback relay in a separate run, so counting costs no time);
- over a link limited to 100 Mbit/s (a rate-limiting loopback relay, both directions), vestry
  uncompressed and compressed, and clickhouse-driver (native protocol) with its compression on
  (lz4, its default), best of 2.
A server is started for the run with tests/clickhouse_server.py.
"""
from __future__ import annotations

import gc
import sys
import time

from bench.bench_client import COLUMNS, ROOT, ROWS, TABLE_DDL, load_server_class, make_rows

LINK_BITS_PER_SECOND = 100e6
LOOPBACK_REPEATS = 3
LINK_REPEATS = 2
SLOWDOWN_LIMIT = 1.3


def relays():
    sys.path.insert(0, str(ROOT))
    from tests.relays import TcpRelay

    return TcpRelay


def vestry_client(host, port, compression):
    from vestry.client import ClickHouseClient
    from vestry.config import ClickHouseConfig

    return ClickHouseClient(ClickHouseConfig(host=host, port=port, compression=compression))


class Vestry:
    def __init__(self, host, port, compression):
        self.client = vestry_client(host, port, compression)

    def insert(self, table, rows):
        self.client.insert(table, rows)

    def close(self):
        self.client.close()


class Driver:
    def __init__(self, host, port, compression):
        from clickhouse_driver import Client

        self.client = Client(host=host, port=port, compression=compression)

    def insert(self, table, rows):
        self.client.execute(f"INSERT INTO {table} ({', '.join(COLUMNS)}) VALUES", rows)

    def close(self):
        self.client.disconnect()


def best_insert(make, server, table, rows, repeats) -> float:
    times = []
    for _ in range(repeats):
        server.query(f"TRUNCATE TABLE {table}")
        d = make()
        d.insert(table, [rows[0]])  # connected, table described: the timed insert is the data only
        server.query(f"TRUNCATE TABLE {table}")
        gc.collect()
        start = time.perf_counter()
        d.insert(table, rows)
        times.append(time.perf_counter() - start)
        d.close()
        count = int(server.query(f"SELECT count() FROM {table}"))
        assert count == len(rows), f"{count} rows inserted"
    return min(times)


def bytes_sent(server, table, rows, compression) -> int:
    TcpRelay = relays()
    server.query(f"TRUNCATE TABLE {table}")
    with TcpRelay(server.http_port) as relay:
        d = Vestry(server.host, relay.port, compression)
        d.insert(table, rows)
        d.close()
        return relay.sent_up


def main() -> None:
    server = load_server_class()().start()
    TcpRelay = relays()
    try:
        table = "vestry_bench_compression"
        server.query(TABLE_DDL.format(table=table))
        rows = make_rows()
        host = server.host
        results = {}
        for compression in (False, True):
            seconds = best_insert(lambda: Vestry(host, server.http_port, compression), server, table, rows,
                                  LOOPBACK_REPEATS)
            results[("loopback", compression)] = (seconds, bytes_sent(server, table, rows, compression))

        rate = LINK_BITS_PER_SECOND / 8
        link = {}
        with TcpRelay(server.http_port, rate_bytes_per_second=rate) as http_link, \
                TcpRelay(server.tcp_port, rate_bytes_per_second=rate) as tcp_link:
            for compression in (False, True):
                link[f"vestry, compression={compression}"] = best_insert(
                    lambda: Vestry(host, http_link.port, compression), server, table, rows, LINK_REPEATS)
            try:
                link["clickhouse-driver, compression=lz4"] = best_insert(
                    lambda: Driver(host, tcp_link.port, True), server, table, rows, LINK_REPEATS)
            except Exception as e:  # a missing package: reported, not fatal
                link["clickhouse-driver, compression=lz4"] = e
        server.query(f"DROP TABLE {table}")
    finally:
        server.stop()

    print(f"\nINSERT of {ROWS:,} rows (bench_client's table), vestry with compression off and on")
    print(f"{'':<24} {'rows/s':>12} {'bytes sent':>14}")
    for compression in (False, True):
        seconds, sent = results[("loopback", compression)]
        print(f"{f'loopback, compression={compression}':<24} {ROWS / seconds:>12,.0f} {sent:>14,}")
    plain, packed = results[("loopback", False)], results[("loopback", True)]
    slowdown = packed[0] / plain[0]
    print(f"  compressed body: {packed[1] / plain[1]:.3f} of the plain one ({plain[1] / packed[1]:.1f}x smaller); "
          f"loopback slowdown {slowdown:.2f}x (limit {SLOWDOWN_LIMIT}x: {'met' if slowdown <= SLOWDOWN_LIMIT else 'NOT met'})")
    print(f"\nover a {LINK_BITS_PER_SECOND / 1e6:.0f} Mbit/s link")
    for name, seconds in link.items():
        if isinstance(seconds, Exception):
            print(f"  {name:<36} not measured: {seconds!r}")
        else:
            print(f"  {name:<36} {ROWS / seconds:>12,.0f} rows/s")
    ours = link["vestry, compression=True"]
    print(f"  vestry compressed vs uncompressed: {link['vestry, compression=False'] / ours:.2f}x faster")
    peer = link["clickhouse-driver, compression=lz4"]
    if not isinstance(peer, Exception):
        print(f"  vestry compressed vs clickhouse-driver lz4: {peer / ours:.2f}x")


if __name__ == "__main__":
    main()
