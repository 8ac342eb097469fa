"""vestry.pool over the two replicas of one shard while the preferred replica is killed.

    python -m bench failover

Starts the local test cluster (tests/cluster/cluster.py: ZooKeeper and four ClickHouse servers on
loopback). Eight threads read ``SELECT 1`` through one pool manager of eight clients whose host list
names both replicas of shard 01, with a cool-down of COOLDOWN seconds. Measured in one run, CYCLES
times over (the machine is shared; the median is reported), each over one cool-down period:

- the baseline: both replicas up;
- the failover window: from the moment the preferred replica is SIGKILLed;
- the window after it, when each client tries the dead replica again once its cool-down is over;
- once the replica is restarted and a cool-down has passed, the clients are back on it.

Printed: reads per second in each window as a ratio against the baseline (the aim is at least 0.90 in
the failover window), the longest time one caller waited for a read in the failover window against
the longest in the baseline, and any error a caller saw (there should be none).
"""
from __future__ import annotations

import logging
import statistics
import threading
import time

from vestry.pool import ClickHousePoolManager

from tests.cluster.cluster import ClickHouseCluster

THREADS = 8
COOLDOWN = 5.0
CYCLES = 3


class Readers:
    """THREADS threads reading through the pool until stopped; each read's end time and wait kept."""

    def __init__(self, manager, db):
        self.manager = manager
        self.db = db
        self.stop = threading.Event()
        self.done: list[list[tuple[float, float]]] = [[] for _ in range(THREADS)]
        self.errors: list[str] = []
        self.threads = [threading.Thread(target=self.read, args=(k,)) for k in range(THREADS)]

    def read(self, k):
        record = self.done[k].append
        while not self.stop.is_set():
            started = time.perf_counter()
            try:
                with self.manager.acquire(self.db) as client:
                    client.execute("SELECT 1")
            except Exception as e:  # noqa: BLE001 - reported, not hidden
                self.errors.append(repr(e))
            ended = time.perf_counter()
            record((ended, ended - started))

    def window(self, start, end):
        """(reads per second, longest wait) of the reads that ended in [start, end)."""
        waits = [wait for per_thread in self.done for ended, wait in per_thread if start <= ended < end]
        return len(waits) / (end - start), max(waits, default=0.0)


class Counting(logging.Handler):
    def __init__(self):
        super().__init__()
        self.count = 0

    def emit(self, record):
        self.count += 1


def main() -> None:
    # The clients' failover warnings are made (their cost is part of what is measured) and counted,
    # not printed.
    logged = Counting()
    logger = logging.getLogger("vestry.bench.failover")
    logger.addHandler(logged)
    logger.propagate = False
    windows = []  # per cycle: (baseline, failover window, window after it, back on the restarted replica)
    with ClickHouseCluster() as cluster:
        preferred, other = cluster.shards[0]
        config = cluster.shard_config(0, failover_cooldown=COOLDOWN, log_name=logger.name)
        manager = ClickHousePoolManager(config, {"default": THREADS}, max_overflow=0)
        readers = Readers(manager, "default")
        for t in readers.threads:
            t.start()
        try:
            time.sleep(1.0)  # warm-up: connections made, threads running
            for _ in range(CYCLES):
                base_start = time.perf_counter()
                time.sleep(COOLDOWN)
                killed_at = time.perf_counter()
                preferred.kill()
                time.sleep(2 * COOLDOWN)
                cluster.restart(preferred)
                # Every client goes back once its cool-down is over, within one period of the restart.
                back_start = time.perf_counter() + COOLDOWN
                time.sleep(2 * COOLDOWN)
                windows.append([readers.window(*w) for w in [
                    (base_start, killed_at), (killed_at, killed_at + COOLDOWN),
                    (killed_at + COOLDOWN, killed_at + 2 * COOLDOWN), (back_start, back_start + COOLDOWN)]])
        finally:
            readers.stop.set()
            for t in readers.threads:
                t.join()
        on_preferred = sum(f"127.0.0.1:{preferred.http_port} " in repr(c) for c in manager._pools["default"].clients)
        manager.close_all()

    print(f"small reads (SELECT 1), {THREADS} threads, pool of {THREADS} clients over 2 replicas, "
          f"cool-down {COOLDOWN:g} s, {CYCLES} kill/restart cycles (median; per cycle in brackets)")
    print(f"{'window':<42}{'reads/s':>9}{'vs baseline':>13}{'longest wait':>15}")
    labels = ["baseline, both replicas up", "first cool-down after the SIGKILL",
              "second cool-down (dead replica retried)", "replica restarted, clients back on it"]
    for i, label in enumerate(labels):
        rates = [cycle[i][0] for cycle in windows]
        ratios = [cycle[i][0] / cycle[0][0] for cycle in windows]
        waits = [cycle[i][1] * 1000 for cycle in windows]
        print(f"{label:<42}{statistics.median(rates):>9.0f}{statistics.median(ratios):>12.2f}x"
              f"{statistics.median(waits):>12.1f} ms   [{', '.join(f'{r:.2f}x' for r in ratios)}]")
    fail_waits = [cycle[1][1] for cycle in windows]
    base_waits = [cycle[0][1] for cycle in windows]
    print(f"longest wait of one caller in a failover window: {max(fail_waits) * 1000:.1f} ms "
          f"(baseline windows' longest: {max(base_waits) * 1000:.1f} ms)")
    print(f"failover warnings logged by the clients: {logged.count}")
    print(f"clients on the restarted preferred replica at the end: {on_preferred} of {THREADS}")
    print(f"errors seen by callers: {len(readers.errors)}" + (f" (first: {readers.errors[0]})" if readers.errors else ""))


if __name__ == "__main__":
    main()
