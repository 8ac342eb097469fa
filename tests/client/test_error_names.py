"""ClickHouseError's code, message and name: from the server's text, and the code from the
X-ClickHouse-Exception-Code header where the server sends it."""
import pytest

from vestry.client import ClickHouseClient, ClickHouseError

from .fake_http import response


@pytest.mark.parametrize("sql, code, name", [
    ("SELECT * FROM default.nope", 60, "UNKNOWN_TABLE"),
    ("SELEC 1", 62, "SYNTAX_ERROR"),
    ("SELECT nosuchfunction(1)", 46, "UNKNOWN_FUNCTION"),
])
def test_the_real_servers_errors(clickhouse_server, client, sql, code, name):
    with pytest.raises(ClickHouseError) as info:
        client.execute(sql)
    # 18.16 names no error; current servers end their text with the name.
    assert (info.value.code, info.value.name) == (code, name if clickhouse_server.current else None)
    assert info.value.message.startswith("DB::Exception: ")
    assert client.execute("SELECT 1") == [(1,)]


@pytest.mark.parametrize("body, header, code, name", [
    # The header's code, for a text that has none (a proxy's page, say).
    (b"<html>gateway</html>", "X-ClickHouse-Exception-Code: 159\r\n", 159, None),
    # The header and the text agree on current servers; the header is what counts.
    (b"Code: 60. DB::Exception: Table x.y does not exist. (UNKNOWN_TABLE) (version 24.8.1.1)\n",
     "X-ClickHouse-Exception-Code: 60\r\n", 60, "UNKNOWN_TABLE"),
    (b"Code: 81. DB::Exception: Database nope does not exist. (UNKNOWN_DATABASE)",
     "x-clickhouse-exception-code: 81\r\n", 81, "UNKNOWN_DATABASE"),
    # A name must look like one: an upper-case word in the final parentheses.
    (b"Code: 1. DB::Exception: Something (went wrong)", "", 1, None),
    (b"Code: 1. DB::Exception: Something (version 24.8.1.1)", "", 1, None),
    (b"Code: 1. DB::Exception: Unusual. (SOME_ERROR). ", "", 1, "SOME_ERROR"),
])
def test_code_from_the_header_and_name_from_the_text(fake_server, body, header, code, name):
    server = fake_server(lambda request: response(500, body, headers=header))
    c = ClickHouseClient(server.config())
    with pytest.raises(ClickHouseError) as info:
        c.execute("SELECT 1")
    assert (info.value.code, info.value.name) == (code, name)
    c.close()


def test_error_class_defaults():
    error = ClickHouseError("text")
    assert (error.code, error.message, error.name) == (0, "", None)
