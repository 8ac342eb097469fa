"""Loopback middlemen for tests and benchmarks, no pytest here:

- ``TcpRelay``: passes the bytes of every connection to a target port, as they are (plain or TLS
  alike), counting connections and bytes, optionally at a limited rate (a slow link), and can drop
  every open connection at once (a network that loses them).
- ``ForwardProxy``: an HTTP proxy as ``http_proxy``/``https_proxy`` name one: a plain request with an
  absolute URL is passed to its host, a CONNECT opens a tunnel. It records the head of each request
  it sees (the first of each connection), so a test can tell what a proxy learns.

Both listen on 127.0.0.1 only.
"""
from __future__ import annotations

import socket
import threading
import time


class _Pumps:
    """Moves bytes between pairs of sockets on threads of its own; counts, limits, drops."""

    def __init__(self, rate_bytes_per_second: float | None = None):
        self.rate = rate_bytes_per_second
        self.sent_up = 0     # client to server
        self.sent_down = 0   # server to client
        self.connections = 0
        self._lock = threading.Lock()
        self._open: list[socket.socket] = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self.connections += 1
                self._open.append(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client: socket.socket) -> None:
        raise NotImplementedError

    def _join(self, client: socket.socket, upstream: socket.socket, first_up: bytes = b"") -> None:
        upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            self._open.append(upstream)
        if first_up:
            self._send(upstream, first_up, up=True)
        threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()
        self._pump(client, upstream, True)

    def _send(self, to: socket.socket, data: bytes, up: bool) -> None:
        to.sendall(data)
        with self._lock:
            if up:
                self.sent_up += len(data)
            else:
                self.sent_down += len(data)

    def _pump(self, source: socket.socket, to: socket.socket, up: bool) -> None:
        started, moved = time.monotonic(), 0
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                self._send(to, data, up)
                if self.rate:
                    # A link of this rate would have taken this long for what went so far.
                    moved += len(data)
                    wait = started + moved / self.rate - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    else:
                        started, moved = time.monotonic(), 0
        except OSError:
            pass
        for s in (source, to):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def drop_connections(self) -> None:
        """Closes every open connection (client side and server side) at once."""
        with self._lock:
            sockets, self._open = self._open, []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def reset_counts(self) -> None:
        with self._lock:
            self.sent_up = self.sent_down = self.connections = 0

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            self._listener.close()
            self.drop_connections()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class TcpRelay(_Pumps):
    def __init__(self, target_port: int, target_host: str = "127.0.0.1", rate_bytes_per_second: float | None = None):
        self.target = (target_host, target_port)
        super().__init__(rate_bytes_per_second)

    def _serve(self, client: socket.socket) -> None:
        try:
            upstream = socket.create_connection(self.target)
        except OSError:
            client.close()
            return
        self._join(client, upstream)


class ForwardProxy(_Pumps):
    def __init__(self):
        self.heads: list[bytes] = []
        super().__init__()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def _serve(self, client: socket.socket) -> None:
        buffer = b""
        try:
            while b"\r\n\r\n" not in buffer:
                chunk = client.recv(65536)
                if not chunk:
                    client.close()
                    return
                buffer += chunk
            head, _, rest = buffer.partition(b"\r\n\r\n")
            with self._lock:
                self.heads.append(head)
            method, target, version = head.split(b"\r\n", 1)[0].split(b" ", 2)
            if method == b"CONNECT":
                host, _, port = target.rpartition(b":")
                upstream = socket.create_connection((host.decode(), int(port)))
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self._join(client, upstream, rest)
            else:
                # http://host:port/path: the server is told the path only, as a proxy does.
                authority, _, path = target.partition(b"://")[2].partition(b"/")
                host, _, port = authority.rpartition(b":")
                upstream = socket.create_connection((host.decode(), int(port or 80)))
                line = b" ".join([method, b"/" + path, version])
                self._join(client, upstream, line + b"\r\n" + head.split(b"\r\n", 1)[1] + b"\r\n\r\n" + rest)
        except (OSError, ValueError):
            client.close()
