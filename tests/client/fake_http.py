"""A scripted HTTP peer for the failures a healthy server will not produce on demand: a response cut
short, an exception pasted after streamed rows, a server that never answers, other error formats."""
from __future__ import annotations

import socket
import ssl
import threading
from pathlib import Path

HERE = Path(__file__).parent


HANG_UP = object()

# What the client asks of current servers for Native results; this peer answers as 18.16 does, so
# that the bodies its tests script (types as text) are what the client then expects.
BINARY_TYPES = b"output_format_native_encode_types_in_binary_format=1"
OLD_SERVER_REFUSAL = (b"Code: 115, e.displayText() = DB::Exception: Unknown setting "
                      b"output_format_native_encode_types_in_binary_format, e.what() = DB::Exception\n")


class FakeHttpServer:
    """Accepts connections on 127.0.0.1 and answers every request with `reply(request_bytes)`, the
    raw bytes to send (None: send nothing and keep the connection open; HANG_UP: send nothing and
    close it). Each request's raw head and body are kept in `requests`. Unless `takes_binary_types`,
    a request for binary column types is refused first, as 18.16 refuses it."""

    host = "127.0.0.1"

    def __init__(self, reply, tls: bool = False, takes_binary_types: bool = False):
        self.reply = reply
        self.takes_binary_types = takes_binary_types
        self.refused_binary_types = 0  # requests for binary column types refused
        self._tls = None
        if tls:
            # A self-signed certificate for 127.0.0.1, made for these tests only.
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(HERE / "selfsigned_cert.pem", HERE / "selfsigned_key.pem")
        self.requests: list[bytes] = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind((self.host, 0))
        self._sock.listen(8)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._conns: list[socket.socket] = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def config(self, **overrides):
        from vestry.config import ClickHouseConfig

        return ClickHouseConfig(host=self.host, port=self.port, **overrides)

    def close(self):
        self._stop.set()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)  # wakes the accept() of the serving thread
        except OSError:
            pass
        self._sock.close()
        for conn in self._conns:
            conn.close()
        self._thread.join(5)

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._conns.append(conn)
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        buffer = b""
        try:
            if self._tls is not None:
                conn = self._tls.wrap_socket(conn, server_side=True)
                self._conns.append(conn)
            while True:
                while b"\r\n\r\n" not in buffer:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                head, _, rest = buffer.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(rest) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    rest += chunk
                request, buffer = head + b"\r\n\r\n" + rest[:length], rest[length:]
                if not self.takes_binary_types and BINARY_TYPES in head.split(b"\r\n", 1)[0]:
                    # Like every server older than the setting: refused before anything runs, and
                    # not counted among the requests the test scripted.
                    self.refused_binary_types += 1
                    conn.sendall(response(404, OLD_SERVER_REFUSAL))
                    continue
                self.requests.append(request)
                answer = self.reply(request)
                if answer is None:
                    self._stop.wait()
                    return
                if answer is HANG_UP:
                    conn.close()
                    return
                conn.sendall(answer)
                if b"Connection: close" in answer.split(b"\r\n\r\n")[0]:
                    conn.close()
                    return
        except OSError:
            return


def response(status: int, body: bytes, *, headers: str = "", close: bool = False) -> bytes:
    head = f"HTTP/1.1 {status} X\r\nContent-Length: {len(body)}\r\n{headers}"
    if close:
        head += "Connection: close\r\n"
    return head.encode() + b"\r\n" + body


def chunked(status: int, *chunks: bytes, finish: bool = True, headers: str = "") -> bytes:
    out = f"HTTP/1.1 {status} X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n{headers}\r\n".encode()
    for chunk in chunks:
        out += f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n"
    if finish:
        out += b"0\r\n\r\n"
    return out
