"""A loopback HTTP proxy in front of a real server that plays an unlucky network: it forwards each
request, lets the server answer it, and then, for the first request that `cut(request)` picks, hangs up
on the client (with a reset) instead of passing the answer on, as a load balancer's idle time-out does
while a long statement runs. The server has done the work; the client never hears of it."""
from __future__ import annotations

import socket
import struct
import threading


def _read_head(sock: socket.socket, buffer: bytes) -> tuple[bytes, bytes] | None:
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", rest


def _header(head: bytes, name: bytes) -> bytes | None:
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name:
            return value.strip()
    return None


def _read_exactly(sock: socket.socket, buffer: bytes, length: int) -> tuple[bytes, bytes] | None:
    while len(buffer) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buffer += chunk
    return buffer[:length], buffer[length:]


def _read_message(sock: socket.socket, buffer: bytes) -> tuple[bytes, bytes] | None:
    """One whole HTTP message (head and body, by Content-Length or chunked) and what follows it."""
    got = _read_head(sock, buffer)
    if got is None:
        return None
    head, rest = got
    if _header(head, b"transfer-encoding") == b"chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                chunk = sock.recv(65536)
                if not chunk:
                    return None
                rest += chunk
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            got = _read_exactly(sock, rest, size + 2)
            if got is None:
                return None
            data, rest = got
            body += size_line + b"\r\n" + data
            if size == 0:
                return head + body, rest
    length = int(_header(head, b"content-length") or 0)
    got = _read_exactly(sock, rest, length)
    if got is None:
        return None
    body, rest = got
    return head + body, rest


class CuttingProxy:
    host = "127.0.0.1"

    def __init__(self, upstream_port: int, cut):
        self.upstream_port = upstream_port
        self.cut = cut
        self.requests: list[bytes] = []  # every request passed to the server
        self.cuts = 0
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind((self.host, 0))
        self._sock.listen(8)
        self.port = self._sock.getsockname()[1]
        self._threads: list[threading.Thread] = []
        self._open: list[socket.socket] = []
        threading.Thread(target=self._serve, daemon=True).start()

    def config(self, base, **overrides):
        """The settings of `base` (a ClickHouseConfig of the real server), pointed at the proxy."""
        from vestry.config import ClickHouseConfig

        return ClickHouseConfig(host=self.host, port=self.port, database=base.database, username=base.username,
                                password=base.password, **overrides)

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        for s in list(self._open):
            try:
                s.close()
            except OSError:
                pass

    def _serve(self):
        while True:
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            self._open.append(client)
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client: socket.socket):
        upstream = socket.create_connection((self.host, self.upstream_port))
        self._open.append(upstream)
        from_client = from_server = b""
        try:
            while True:
                got = _read_message(client, from_client)
                if got is None:
                    return
                request, from_client = got
                with self._lock:
                    self.requests.append(request)
                    cut = self.cuts == 0 and self.cut(request)
                    if cut:
                        self.cuts += 1
                upstream.sendall(request)
                got = _read_message(upstream, from_server)
                if got is None:
                    return
                answer, from_server = got
                if cut:
                    # A reset, not a polite close: the client learns nothing of the answer.
                    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    client.close()
                    return
                client.sendall(answer)
        except OSError:
            return
        finally:
            upstream.close()
