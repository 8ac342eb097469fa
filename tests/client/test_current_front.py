"""The loopback front on the current engine answers as current servers do: the statuses, headers and
error texts that the client's tests against it rely on."""
import json
import urllib.error
import urllib.parse
import urllib.request

import pytest


def ask(server, sql, **params):
    url = server.url + "?" + urllib.parse.urlencode({"query": sql, **params})
    try:
        with urllib.request.urlopen(url, timeout=60) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


@pytest.mark.parametrize("sql, status, code, name", [
    ("SELECT * FROM default.nope", 404, 60, "UNKNOWN_TABLE"),
    ("SELEC 1", 400, 62, "SYNTAX_ERROR"),
    ("SELECT throwIf(1)", 500, 395, "FUNCTION_THROW_IF_VALUE_IS_NON_ZERO"),
])
def test_errors(current_server, sql, status, code, name):
    got, headers, body = ask(current_server, sql)
    assert (got, headers["X-ClickHouse-Exception-Code"]) == (status, str(code))
    assert body.startswith(f"Code: {code}. DB::Exception: ".encode())
    assert body.endswith(f"({name}) (version {current_server.query('SELECT version()').strip()})\n".encode())


def test_success_headers(current_server):
    status, headers, body = ask(current_server, "SELECT sum(number) FROM numbers(100)", query_id="front-1",
                                default_format="TabSeparated")
    assert (status, body) == (200, b"4950\n")
    assert headers["X-ClickHouse-Query-Id"] == "front-1"
    assert headers["X-ClickHouse-Format"] == "TabSeparated"
    assert len(headers["X-ClickHouse-Exception-Tag"]) == 16
    summary = json.loads(headers["X-ClickHouse-Summary"])
    assert summary["read_rows"] == "100" and summary["written_rows"] == "0"


def test_settings_last_for_one_request(current_server):
    setting = "SELECT value FROM system.settings WHERE name = 'max_threads'"
    assert ask(current_server, setting, max_threads="3")[2] == b"3\n"
    assert ask(current_server, setting)[2] != b"3\n"
    status, headers, _ = ask(current_server, "SELECT 1", no_such_setting="1")
    assert (status, headers["X-ClickHouse-Exception-Code"]) == (404, "115")
