"""A loopback HTTP front on the current ClickHouse engine (chdb), for the tests.

chdb runs ClickHouse in-process and cannot listen on a port. This script serves the part of
ClickHouse's HTTP interface that vestry.client uses, backed by one chdb session, so that the client's
suite can run against a current engine as well as against the 18.16 server. It runs in a process of
its own (tests/current_server.py starts it): chdb is never imported next to vestry.

    python tests/chdb_http.py --port N --data DIR

prints "ready <port>" on its standard output once it answers. The password of the second user
comes in VESTRY_FACADE_APP_PASSWORD, never on the command line.

What it follows of the HTTP interface: the statement in the body, in the URL's `query` parameter or
begun in one and finished in the other (joined by a newline); `database`; `default_format`;
`param_<name>` values of typed placeholders; other parameters as settings for that one request;
basic authentication, X-ClickHouse-User/-Key headers and user/password parameters; request bodies in
gzip, deflate or zstd (Content-Encoding) and in ClickHouse's compressed blocks (decompress=1);
gzip responses for enable_http_compression=1; the error statuses of current servers (by error
name), the X-ClickHouse-Exception-Code header, the error text with the server's version appended;
X-ClickHouse-Summary, -Query-Id, -Format, -Timezone, -Server-Display-Name and -Exception-Tag.

What it cannot show: rows streamed while a statement runs (chdb hands over a whole result, so every
error comes before the status, and no exception is ever written into a 200 body); progress headers;
memory_usage in the summary (and total_rows_to_read is simply read_rows); query ids inside the engine
(the id given is only echoed in X-ClickHouse-Query-Id); sessions (session_id); the
checksums of compressed blocks (not verified); compress=1 responses; queries running side by side
(one session answers one statement at a time); cancellation of a statement whose client went away;
the readonly setting (refused: the session could not set anything back afterwards).
"""
from __future__ import annotations

import argparse
import base64
import gzip
import hashlib
import json
import os
import re
import secrets
import string
import struct
import sys
import tempfile
import threading
import time
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import zstandard
from clickhouse_cityhash.cityhash import CityHash128

# Error names that current servers answer with a status other than 500
# (src/Server/HTTP/exceptionCodeToHTTPStatus.cpp).
STATUS_BY_NAME = {
    "REQUIRED_PASSWORD": 401,
    **dict.fromkeys(("UNKNOWN_USER", "WRONG_PASSWORD", "AUTHENTICATION_FAILED", "SET_NON_GRANTED_ROLE"), 403),
    **dict.fromkeys((
        "BAD_ARGUMENTS", "CANNOT_COMPILE_REGEXP", "CANNOT_PARSE_TEXT", "CANNOT_PARSE_ESCAPE_SEQUENCE",
        "CANNOT_PARSE_QUOTED_STRING", "CANNOT_PARSE_DATE", "CANNOT_PARSE_DATETIME", "CANNOT_PARSE_NUMBER",
        "CANNOT_PARSE_DOMAIN_VALUE_FROM_STRING", "CANNOT_PARSE_IPV4", "CANNOT_PARSE_IPV6",
        "CANNOT_PARSE_INPUT_ASSERTION_FAILED", "CANNOT_PARSE_UUID", "DUPLICATE_COLUMN", "ILLEGAL_COLUMN",
        "UNKNOWN_ELEMENT_IN_AST", "UNKNOWN_TYPE_OF_AST_NODE", "THERE_IS_NO_COLUMN", "TOO_DEEP_AST", "TOO_BIG_AST",
        "UNEXPECTED_AST_STRUCTURE", "SYNTAX_ERROR", "INCORRECT_DATA", "TYPE_MISMATCH",
        "VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE"), 400),
    **dict.fromkeys((
        "UNKNOWN_TABLE", "UNKNOWN_FUNCTION", "UNKNOWN_IDENTIFIER", "UNKNOWN_TYPE", "UNKNOWN_STORAGE",
        "UNKNOWN_DATABASE", "UNKNOWN_SETTING", "UNKNOWN_DIRECTION_OF_SORTING", "UNKNOWN_AGGREGATE_FUNCTION",
        "UNKNOWN_FORMAT", "UNKNOWN_DATABASE_ENGINE", "UNKNOWN_TYPE_OF_QUERY", "UNKNOWN_ROLE"), 404),
    "QUERY_IS_TOO_LARGE": 413,
    "NOT_IMPLEMENTED": 501,
    "SOCKET_TIMEOUT": 503,
    "CANNOT_OPEN_FILE": 503,
    "CANNOT_SCHEDULE_TASK": 503,
    "HTTP_LENGTH_REQUIRED": 411,
    "TIMEOUT_EXCEEDED": 408,
}

# Parameters of the HTTP interface that are not settings of the statement.
NOT_SETTINGS = {
    "query", "database", "default_format", "user", "password", "quota_key", "query_id", "session_id",
    "session_timeout", "session_check", "compress", "decompress", "buffer_size", "wait_end_of_query",
    "enable_http_compression", "http_zlib_compression_level", "stacktrace", "role", "client_protocol_version",
}

CONTENT_TYPES = {
    "Native": "application/octet-stream",
    "RowBinary": "application/octet-stream",
    "TabSeparated": "text/tab-separated-values; charset=UTF-8",
    "TSV": "text/tab-separated-values; charset=UTF-8",
    "JSON": "application/json; charset=UTF-8",
    "JSONEachRow": "application/x-ndjson; charset=UTF-8",
}

INSERT_FORMAT = re.compile(rb"^\s*INSERT\s+INTO\s.*?\bFORMAT\s+(\w+)", re.IGNORECASE | re.DOTALL)
SETTING_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
NUMBER = re.compile(r"^-?[0-9]+(\.[0-9]+)?$")
ERROR_CODE = re.compile(r"^Code: (\d+)\.")
ERROR_NAME = re.compile(r"\(([A-Z][A-Z0-9_]+)\)\s*$")

# ClickHouse's compressed blocks: checksum, method, sizes, data.
BLOCK_HEADER = struct.Struct("<16sBII")
METHOD_NONE, METHOD_LZ4, METHOD_ZSTD = 0x02, 0x82, 0x90


class ServerError(Exception):
    """An error to answer with, in the server's words."""

    def __init__(self, text: str):
        super().__init__(text)
        match = ERROR_CODE.match(text)
        self.code = int(match.group(1)) if match else 1000
        name = ERROR_NAME.search(text)
        self.name = name.group(1) if name else ""
        self.text = text


def decode_blocks(body: bytes) -> bytes:
    out = []
    at = 0
    while at < len(body):
        if len(body) - at < BLOCK_HEADER.size:
            raise ServerError("Code: 432. DB::Exception: Cannot decompress: compressed block is cut. "
                              "(UNKNOWN_CODEC)")
        checksum, method, compressed, size = BLOCK_HEADER.unpack_from(body, at)
        block = body[at + 16:at + 16 + compressed]
        hashed = CityHash128(block)
        # The module gives the two halves of the hash the other way round from ClickHouse.
        expected = (hashed >> 64).to_bytes(8, "little") + (hashed & (2**64 - 1)).to_bytes(8, "little")
        if len(block) != compressed or checksum != expected:
            raise ServerError(f"Code: 40. DB::Exception: Checksum doesn't match: corrupted data. Reference: "
                              f"{checksum.hex()}. Actual: {expected.hex()}. Size of compressed block: {compressed}. "
                              "(CHECKSUM_DOESNT_MATCH)")
        data = block[BLOCK_HEADER.size - 16:]
        if method == METHOD_ZSTD:
            out.append(zstandard.ZstdDecompressor().decompress(data, max_output_size=size))
        elif method == METHOD_NONE:
            out.append(data)
        else:
            raise ServerError(f"Code: 432. DB::Exception: Unknown codec family code: {method}. (UNKNOWN_CODEC)")
        at += 16 + compressed
    return b"".join(out)


def decode_content(body: bytes, encoding: str) -> bytes:
    encoding = encoding.strip().lower()
    if not encoding or encoding == "identity":
        return body
    if encoding == "gzip":
        return gzip.decompress(body)
    if encoding == "deflate":
        return zlib.decompress(body)
    if encoding == "zstd":
        return zstandard.ZstdDecompressor().decompressobj().decompress(body)
    raise ServerError(f"Code: 48. DB::Exception: Unknown Content-Encoding of HTTP request: {encoding}. "
                      "(NOT_IMPLEMENTED)")


def setting_literal(value: str) -> str:
    if NUMBER.match(value):
        return value
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


class Engine:
    """The chdb session and what the requests share; one statement at a time."""

    def __init__(self, data: str, app_password: str):
        import chdb  # noqa: F401  (the engine is only ever loaded here)
        from chdb import session

        self.session = session.Session(data)
        self.lock = threading.Lock()
        self.tmp = tempfile.mkdtemp(prefix="inserts-", dir=data)
        self.users = {"default": "", "vestry_app": app_password}
        self.version = self.session.query("SELECT version()", "TSV").bytes().decode().strip()
        self.timezone = self.session.query("SELECT timezone()", "TSV").bytes().decode().strip()

    def run(self, statement: bytes, data: bytes | None, database: str, fmt: str, settings: dict, params: dict):
        with self.lock:
            self._query(f"USE `{database.replace('`', '``')}`")
            applied = []
            try:
                for name, value in settings.items():
                    if name == "readonly":
                        # A session in readonly mode could not set anything back afterwards.
                        raise ServerError("Code: 48. DB::Exception: The chdb front cannot apply the readonly "
                                          "setting. (NOT_IMPLEMENTED)")
                    if not SETTING_NAME.match(name):
                        raise ServerError(f"Code: 115. DB::Exception: Unknown setting '{name}'. (UNKNOWN_SETTING)")
                    self._query(f"SET {name} = {setting_literal(value)}")
                    applied.append(name)
                sql = statement
                path = None
                if data is not None:
                    fd, path = tempfile.mkstemp(dir=self.tmp)
                    with os.fdopen(fd, "wb") as f:
                        f.write(data)
                    # The data follows the statement on the wire; chdb reads it from a file instead.
                    match = INSERT_FORMAT.match(statement)
                    head = statement[:match.start(1)]
                    head = head[:head.upper().rfind(b"FORMAT")]
                    sql = head + f"FROM INFILE '{path}' FORMAT ".encode() + match.group(1)
                try:
                    return self._query(sql.decode("utf-8", "surrogateescape"), fmt, params)
                finally:
                    if path:
                        os.unlink(path)
            finally:
                for name in applied:
                    try:
                        self._query(f"SET {name} = DEFAULT")
                    except ServerError:
                        pass

    def _query(self, sql: str, fmt: str = "TSV", params: dict | None = None):
        try:
            return self.session.query(sql, fmt, params=params or None)
        except Exception as e:  # chdb's errors carry the server's text
            raise ServerError(str(e)) from None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "ClickHouse"
    engine: Engine

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_request(b"")

    def do_POST(self):
        self.handle_request(self.read_body())

    def read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def handle_request(self, body: bytes):
        url = urlsplit(self.path)
        params = dict(parse_qsl(url.query, keep_blank_values=True))
        query_id = params.get("query_id") or str(uuid.uuid4())
        tag = "".join(secrets.choice(string.ascii_uppercase + string.digits) for _ in range(16))
        started = time.monotonic_ns()
        if url.path in ("/ping", "/") and not body and "query" not in params:
            return self.reply(200, b"Ok.\n", {"Content-Type": "text/html; charset=UTF-8"})
        try:
            self.authenticate(params)
            statement, data = self.split(params, body)
            fmt = params.get("default_format", "TabSeparated")
            settings = {k: v for k, v in params.items() if k not in NOT_SETTINGS and not k.startswith("param_")}
            values = {k[len("param_"):]: v for k, v in params.items() if k.startswith("param_")}
            result = self.engine.run(statement, data, params.get("database", "default"), fmt, settings, values)
        except ServerError as e:
            text = f"{e.text} (version {self.engine.version})\n".encode()
            return self.reply(STATUS_BY_NAME.get(e.name, 500), text, {
                "Content-Type": "text/plain; charset=UTF-8",
                "X-ClickHouse-Query-Id": query_id,
                "X-ClickHouse-Exception-Code": str(e.code),
                "X-ClickHouse-Exception-Tag": tag,
                "X-ClickHouse-Summary": self.summary(None, started),
            }, params)
        out = result.bytes()
        self.reply(200, out, {
            "Content-Type": CONTENT_TYPES.get(fmt, "text/plain; charset=UTF-8"),
            "X-ClickHouse-Query-Id": query_id,
            "X-ClickHouse-Format": fmt,
            "X-ClickHouse-Timezone": self.engine.timezone,
            "X-ClickHouse-Exception-Tag": tag,
            "X-ClickHouse-Summary": self.summary(result, started),
        }, params)

    def authenticate(self, params: dict):
        user, password = params.get("user"), params.get("password")
        auth = self.headers.get("Authorization", "")
        if auth.lower().startswith("basic "):
            user, _, password = base64.b64decode(auth[6:].strip()).decode().partition(":")
        user = self.headers.get("X-ClickHouse-User", user) or "default"
        password = self.headers.get("X-ClickHouse-Key", password) or ""
        known = self.engine.users.get(user)
        if known is None or not secrets.compare_digest(hashlib.sha256(known.encode()).digest(),
                                                       hashlib.sha256(password.encode()).digest()):
            raise ServerError(f"Code: 516. DB::Exception: {user}: Authentication failed: password is incorrect, "
                              "or there is no user with such name. (AUTHENTICATION_FAILED)")

    def split(self, params: dict, body: bytes):
        """The statement, and the data of an INSERT that follows it (or None)."""
        if params.get("decompress") == "1":
            body = decode_blocks(body)
        body = decode_content(body, self.headers.get("Content-Encoding", ""))
        head = params.get("query", "").encode()
        if head and body and INSERT_FORMAT.match(head) and not head[INSERT_FORMAT.match(head).end():].strip():
            return head, body
        text = head + b"\n" + body if head and body else head or body
        match = INSERT_FORMAT.match(text)
        if not match:
            return text, None
        at = match.end()
        while at < len(text) and text[at:at + 1] in b" \t":
            at += 1
        if text[at:at + 2] == b"\r\n":
            at += 2
        elif text[at:at + 1] == b"\n":
            at += 1
        return text[:match.end()], text[at:]

    @staticmethod
    def summary(result, started: int) -> str:
        numbers = {"read_rows": 0, "read_bytes": 0, "written_rows": 0, "written_bytes": 0, "total_rows_to_read": 0}
        if result is not None:
            # chdb's rows_read and bytes_read are those of the result; storage_* what was read.
            numbers.update(read_rows=result.storage_rows_read(), read_bytes=result.storage_bytes_read(),
                           written_rows=result.rows_written(), written_bytes=result.bytes_written(),
                           total_rows_to_read=result.storage_rows_read(), result_rows=result.rows_read(),
                           result_bytes=result.bytes_read())
        numbers["elapsed_ns"] = time.monotonic_ns() - started
        return json.dumps({k: str(v) for k, v in numbers.items()}, separators=(",", ":"))

    def reply(self, status: int, body: bytes, headers: dict, params: dict | None = None):
        accepted = self.headers.get("Accept-Encoding", "")
        if params and params.get("enable_http_compression") == "1" and "gzip" in accepted:
            body = gzip.compress(body, compresslevel=1)
            headers["Content-Encoding"] = "gzip"
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("X-ClickHouse-Server-Display-Name", "chdb")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Keep-Alive", "timeout=10")
        self.end_headers()
        self.wfile.write(body)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--data", required=True)
    args = parser.parse_args()
    Handler.engine = Engine(args.data, os.environ.get("VESTRY_FACADE_APP_PASSWORD", ""))
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("ready", server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
