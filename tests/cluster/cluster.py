"""A real ClickHouse cluster on loopback for tests and benchmarks: ZooKeeper and four
``clickhouse-server`` processes from Debian's packages, two shards of two replicas each, so that
``ReplicatedMergeTree`` and ``Distributed`` tables work. No pytest here::

    with ClickHouseCluster() as cluster:
        cluster.nodes[0].config()        # a ClickHouseConfig for one server
        cluster.shard_config(0)          # one for both replicas of shard 01, host="127.0.0.1:p1,127.0.0.1:p2"

Everything lives in temporary folders; every process is stopped at the end (also at interpreter exit
if the owner never got to it). Start-up takes a few seconds and about 400 MB.
"""
from __future__ import annotations

import atexit
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from tests.clickhouse_server import CONFIG_TEMPLATE, ClickHouseServer, free_port, terminate

CLUSTER_NAME = "test_cluster"
ZOOKEEPER_CLASSPATH = ["/usr/share/java/zookeeper.jar", "/usr/share/java/slf4j-log4j12.jar",
                       "/usr/share/java/log4j-1.2.jar"]
# How long ZooKeeper keeps a killed server's session, and so its replicas' "is_active" markers. Short,
# so that a replica killed by a test can come back soon; 2x to 20x ZooKeeper's tick.
SESSION_TIMEOUT_MS = 4000

ZOO_CFG = """tickTime=500
initLimit=10
syncLimit=5
dataDir={root}/data
clientPort={port}
clientPortAddress=127.0.0.1
maxClientCnxns=0
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr,mntr,stat,dump
"""

LOG4J = """log4j.rootLogger=WARN,F
log4j.appender.F=org.apache.log4j.FileAppender
log4j.appender.F.File={root}/log/zookeeper.log
log4j.appender.F.layout=org.apache.log4j.PatternLayout
log4j.appender.F.layout.ConversionPattern=%d %p %c: %m%n
"""

CLUSTER_XML = """    <interserver_http_port>{interserver_port}</interserver_http_port>
    <interserver_http_host>127.0.0.1</interserver_http_host>
    <timezone>UTC</timezone>
    <zookeeper>
        <node><host>127.0.0.1</host><port>{zookeeper_port}</port></node>
        <session_timeout_ms>{session_timeout_ms}</session_timeout_ms>
    </zookeeper>
    <distributed_ddl><path>/clickhouse/task_queue/ddl</path></distributed_ddl>
    <remote_servers><{cluster}>{shards}</{cluster}></remote_servers>
    <macros><shard>{shard}</shard><replica>{replica}</replica></macros>
"""


def _child_env() -> dict:
    # Under scripts/ci-sanitizers the tests run with the ASan runtime preloaded; these programs are not
    # ours to check.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


class ZooKeeper:
    """A standalone ZooKeeper on a free loopback port, in a temporary folder."""

    def __init__(self, startup_timeout: float = 60.0):
        self.port = free_port()
        self.startup_timeout = startup_timeout
        self.root: Path | None = None
        self.process: subprocess.Popen | None = None

    def launch(self) -> None:
        missing = [p for p in ZOOKEEPER_CLASSPATH if not Path(p).exists()]
        java = shutil.which("java")
        if missing or not java:
            raise RuntimeError(f"ZooKeeper is not installed ({', '.join(missing) or 'java'} missing); the cluster "
                               "tests need it (Debian: apt-get install zookeeper, or run scripts/system-deps)")
        self.root = Path(tempfile.mkdtemp(prefix="vestry-zookeeper-"))
        (self.root / "data").mkdir()
        (self.root / "log").mkdir()
        (self.root / "zoo.cfg").write_text(ZOO_CFG.format(root=self.root, port=self.port))
        (self.root / "log4j.properties").write_text(LOG4J.format(root=self.root))
        log = open(self.root / "log" / "stdout.log", "ab")
        self.process = subprocess.Popen(
            [java, "-Xmx256m", "-Xms32m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
             f"-Dlog4j.configuration=file:{self.root / 'log4j.properties'}", "-Dzookeeper.jmx.log4j.disable=true",
             "-cp", ":".join(ZOOKEEPER_CLASSPATH), "org.apache.zookeeper.server.ZooKeeperServerMain",
             str(self.root / "zoo.cfg")],
            cwd=self.root, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True,
            env=_child_env(),
        )
        log.close()

    def four_letters(self, word: bytes) -> bytes:
        with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
            s.sendall(word)
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
            return answer

    def wait_until_ready(self) -> None:
        deadline = time.monotonic() + self.startup_timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                log = (self.root / "log" / "stdout.log").read_text(errors="replace")
                raise RuntimeError(f"ZooKeeper exited with status {self.process.returncode} during start-up:\n{log}")
            try:
                # "imok" comes as soon as the process listens; "srvr" tells when it serves clients.
                if self.four_letters(b"ruok") == b"imok" and b"Mode:" in self.four_letters(b"srvr"):
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"ZooKeeper did not answer within {self.startup_timeout} s")

    def stop(self) -> None:
        process, self.process = self.process, None
        terminate(process)
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None


class ClusterNode(ClickHouseServer):
    """One server of the cluster: a ClickHouseServer with ZooKeeper, the cluster's layout and its own
    macros in its configuration."""

    def __init__(self, shard: str, replica: str, interserver_port: int, cluster: "ClickHouseCluster"):
        super().__init__()
        self.shard = shard
        self.replica = replica
        self.interserver_port = interserver_port
        self.cluster = cluster

    def _config_xml(self) -> str:
        shards = "".join(
            "<shard><internal_replication>true</internal_replication>"
            + "".join(f"<replica><host>127.0.0.1</host><port>{n.tcp_port}</port></replica>" for n in replicas)
            + "</shard>"
            for replicas in self.cluster.shards
        )
        extra = CLUSTER_XML.format(interserver_port=self.interserver_port, zookeeper_port=self.cluster.zookeeper.port,
                                   session_timeout_ms=SESSION_TIMEOUT_MS, cluster=CLUSTER_NAME, shards=shards,
                                   shard=self.shard, replica=self.replica)
        return CONFIG_TEMPLATE.format(root=self.root, http_port=self.http_port, tcp_port=self.tcp_port, tls=extra)

    @property
    def address(self) -> str:
        return f"{self.host}:{self.http_port}"

    @property
    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def kill(self) -> None:
        """SIGKILL, as a crash or a pulled plug: no goodbye to ZooKeeper or to clients. The process is
        reaped, and the data stays for a restart."""
        process, self.process = self.process, None
        if process is not None:
            process.kill()
            process.wait()


class ClickHouseCluster:
    """ZooKeeper plus shards x replicas ClickHouse servers, all on 127.0.0.1 with ports of their own.
    Shard numbers are 01, 02, ...; replica names ch1, ch2, ... in start order."""

    def __init__(self, shards: int = 2, replicas: int = 2):
        self.zookeeper = ZooKeeper()
        ports = {self.zookeeper.port}
        self.shards: list[list[ClusterNode]] = []
        self.nodes: list[ClusterNode] = []
        for s in range(shards):
            replicas_of_shard = []
            for _ in range(replicas):
                while (interserver := free_port()) in ports:
                    pass
                node = ClusterNode(f"{s + 1:02d}", f"ch{len(self.nodes) + 1}", interserver, self)
                # Fresh ports can repeat across nodes: draw again until all of them differ.
                while {node.http_port, node.tcp_port} & ports or node.http_port == node.tcp_port:
                    node.http_port, node.tcp_port = free_port(), free_port()
                ports |= {interserver, node.http_port, node.tcp_port}
                replicas_of_shard.append(node)
                self.nodes.append(node)
            self.shards.append(replicas_of_shard)
        self._stop_at_exit = False

    def start(self) -> "ClickHouseCluster":
        if not self._stop_at_exit:
            atexit.register(self.stop)
            self._stop_at_exit = True
        try:
            self.zookeeper.launch()
            self.zookeeper.wait_until_ready()
            for node in self.nodes:
                node.launch()
            for node in self.nodes:
                node.wait_until_ready()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        """Stops every server (SIGTERM), then ZooKeeper, and removes their folders."""
        for node in self.nodes:
            if node.process is not None and node.process.poll() is None:
                node.process.send_signal(signal.SIGTERM)
        for node in self.nodes:
            node.stop()
        self.zookeeper.stop()

    def __enter__(self) -> "ClickHouseCluster":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- use -----------------------------------------------------------------------------------

    def shard_config(self, shard: int, **overrides):
        """A ClickHouseConfig naming every replica of a shard (0-based) in its host list."""
        from vestry.config import ClickHouseConfig

        settings = {"host": ",".join(n.address for n in self.shards[shard])}
        settings.update(overrides)
        return ClickHouseConfig(**settings)

    def query(self, sql: str, database: str = "default", node: ClusterNode | None = None, **settings) -> str:
        """One statement over plain HTTP on `node` (default: the first one running), with ClickHouse
        settings as URL parameters."""
        node = node or next(n for n in self.nodes if n.running)
        return node.query(sql, database, **settings)

    def on_cluster(self, sql: str) -> str:
        """A DDL statement with ON CLUSTER: it fails after seconds (not ClickHouse's three minutes)
        when a server does not answer."""
        return self.query(sql, distributed_ddl_task_timeout=20)

    def restart(self, node: ClusterNode, timeout: float = 60.0) -> None:
        """Starts a killed server again, once ZooKeeper has let go of its old session: a replica that
        comes back while its old "is_active" markers are still there waits out its own ghost (and
        retries only every 10 s)."""
        marker = f"/replicas/{node.replica}/is_active".encode()
        deadline = time.monotonic() + timeout
        while marker in self.zookeeper.four_letters(b"dump"):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the ZooKeeper session of {node.replica} did not end within {timeout} s")
            time.sleep(0.2)
        node.start()

    def restart_killed(self) -> None:
        for node in self.nodes:
            if not node.running:
                self.restart(node)
