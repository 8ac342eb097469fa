"""The current ClickHouse engine behind a loopback HTTP front, for tests, with ClickHouseServer's face.

tests/chdb_http.py runs in a process of its own, under an interpreter that has chdb: the one named
by VESTRY_CHDB_PYTHON, else this one. No pytest here, so scripts can use it too::

    with CurrentServer() as server:
        client = ClickHouseClient(server.config())

There is no fallback: without chdb, starting fails loudly.
"""
from __future__ import annotations

import importlib.util
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tests.clickhouse_server import ClickHouseServer

FACADE = Path(__file__).with_name("chdb_http.py")


def chdb_python() -> str:
    """The interpreter that runs the front: VESTRY_CHDB_PYTHON, or this one when it has chdb."""
    named = os.environ.get("VESTRY_CHDB_PYTHON")
    if named:
        return named
    if any(importlib.util.find_spec(name) is None for name in ("chdb", "zstandard", "clickhouse_cityhash")):
        raise RuntimeError(
            "the current ClickHouse engine is not installed: pip install '.[test]' (chdb-core, zstandard, "
            "clickhouse-cityhash) "
            "or name an interpreter that has them in VESTRY_CHDB_PYTHON"
        )
    return sys.executable


class CurrentServer(ClickHouseServer):
    """The same users, config(), app_config(), query() and restart() as ClickHouseServer."""

    current = True

    def __init__(self, startup_timeout: float = 120.0):
        super().__init__(startup_timeout=startup_timeout)
        self.version = None

    def start(self) -> "CurrentServer":
        if self.process is not None and self.process.poll() is None:
            return self
        if self.root is None:
            self.root = Path(tempfile.mkdtemp(prefix="vestry-chdb-"))
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        env["VESTRY_FACADE_APP_PASSWORD"] = self.secret_password
        env.pop("PYTHONPATH", None)  # the front never sees vestry's modules
        self.process = subprocess.Popen(
            [chdb_python(), str(FACADE), "--port", str(self.http_port), "--data", str(self.root / "data")],
            stdout=subprocess.PIPE,
            stderr=open(self.root / "stderr.log", "ab"),
            stdin=subprocess.DEVNULL,
            start_new_session=True,
            env=env,
        )
        if not self._stop_at_exit:
            import atexit

            atexit.register(self.stop)
            self._stop_at_exit = True
        self._wait_for_ready_line()
        self._wait_until_ready()
        return self

    def _wait_for_ready_line(self) -> None:
        deadline = time.monotonic() + self.startup_timeout
        while time.monotonic() < deadline:
            if select.select([self.process.stdout], [], [], 0.2)[0]:
                line = self.process.stdout.readline()
                if line.startswith(b"ready"):
                    return
            if self.process.poll() is not None:
                raise RuntimeError(f"the chdb front exited with status {self.process.returncode}:\n{self._log_tail()}")
        self.stop()
        raise RuntimeError(f"the chdb front did not start within {self.startup_timeout} s")

    def stop(self, remove_data: bool = True) -> None:
        process = self.process
        super().stop(remove_data=False)
        if process is not None and process.stdout:
            process.stdout.close()
        if remove_data and self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def _log_tail(self, lines: int = 40) -> str:
        path = self.root / "stderr.log"
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:]) if path.exists() else ""

