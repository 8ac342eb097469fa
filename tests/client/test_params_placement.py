"""Where a placeholder may stand: only where the server's lexer is between tokens. Inside a string
literal, a quoted identifier or a comment the value's literal would be read as more of that text,
and a crafted value could end the text and go on as SQL, so such statements are refused before
anything is sent. Placeholders next to quotes and comments still work."""
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vestry.client import ClickHouseClient

from .fake_http import response


@pytest.fixture
def users(client, database):
    table = f"{database}.users"
    client.execute(f"CREATE TABLE {table} (name String) ENGINE = Memory")
    client.insert(table, [("alice",), ("bob",)])
    return table


# Each value, filled in where the statement has it, turns "no row" into "every row".
ATTACKS = [
    ("SELECT name FROM {t} WHERE name = '%(name)s'", {"name": " OR 1 = 1 OR name = "}, "%(name)s is inside a string literal"),
    (
        "SELECT name FROM {t} WHERE name = 'nobody' /* request %(rid)s */",
        {"rid": "*/ OR 1 = 1 /*"},
        "%(rid)s is inside a comment",
    ),
    (
        "SELECT name AS `%(alias)s` FROM {t} WHERE name = 'nobody'",
        {"alias": "x` FROM {t} --"},
        "%(alias)s is inside a quoted identifier",
    ),
]


@pytest.mark.parametrize("sql, params, message", ATTACKS)
def test_a_value_cannot_leave_the_quotes_or_comment_its_placeholder_is_in(client, users, sql, params, message):
    params = {name: value.format(t=users) for name, value in params.items()}
    with pytest.raises(ValueError, match=re.escape(f"placeholder {message}")):
        client.execute(sql.format(t=users), params)
    assert client.execute(f"SELECT count() FROM {users}") == [(2,)]


# Statement, value of v, what the server returns: placeholders right next to quotes and comments,
# and quote or comment characters where they open nothing.
FILLED = [
    ("SELECT concat('it''s ', %(v)s)", "x", "it's x"),
    ("SELECT concat('a\\'', %(v)s)", "x", "a'x"),
    ("SELECT concat('\\\\', %(v)s)", "x", "\\x"),
    ("SELECT concat('''', %(v)s)", "x", "'x"),
    ("SELECT concat('', '', %(v)s)", "x", "x"),
    ("SELECT concat('%%(v)s', %(v)s)", "x", "%(v)sx"),
    ("SELECT concat('100%%', %(v)s) /* 100%% */", "x", "100%x"),
    ("SELECT concat('/*', %(v)s, '*/')", "x", "/*x*/"),
    ("SELECT concat('--', '#', '//', %(v)s)", "x", "--#//x"),
    ("SELECT concat(`x`, %(v)s) FROM (SELECT 'it''s' AS `x`)", "!", "it's!"),
    ('SELECT concat("a""b", %(v)s) FROM (SELECT \'q\' AS "a""b")', "!", "q!"),
    ("SELECT %(v)s AS `it's`", "x", "x"),
    ("SELECT /* note */ %(v)s -- tail", "x", "x"),
    ("SELECT /**/%(v)s", "x", "x"),
    ("SELECT /*/ still the comment */ %(v)s", "x", "x"),
    ("SELECT /* it's */ %(v)s", "x", "x"),
    ("SELECT /* \" ` */ %(v)s", "x", "x"),
    ("SELECT -- it's\n%(v)s", "x", "x"),
    ("SELECT // it's\n%(v)s", "x", "x"),
    ("SELECT 4 /%(v)s", 2, 2.0),
    ("SELECT 1 -%(v)s", -5, 6),
    ("SELECT 1 - -%(v)s", -5, -4),
]


@pytest.mark.parametrize("sql, value, expected", FILLED)
def test_placeholders_next_to_quotes_and_comments_are_filled(client, sql, value, expected):
    assert client.execute(sql, {"v": value}) == [(expected,)]


@pytest.fixture
def peer(fake_server):
    """A scripted peer that answers every statement with no rows and keeps what it was sent."""
    server = fake_server(lambda request: response(200, b""))
    c = ClickHouseClient(server.config())
    server.statements = lambda: [r.split(b"\r\n\r\n", 1)[1].decode() for r in server.requests]
    server.client = c
    yield server
    c.close()


# Statement, params, where the first placeholder lies. Some of these use what only current servers
# know (nested comments, heredocs, Unicode quotes); the client refuses them for every server.
REFUSED = [
    ("SELECT '%(v)s'", {}, "a string literal"),
    ("SELECT 'a %(v)s b'", {}, "a string literal"),
    ("SELECT 'it''s %(v)s'", {}, "a string literal"),
    ("SELECT 'a\\' %(v)s'", {}, "a string literal"),
    ("SELECT '' '%(v)s'", {}, "a string literal"),
    ("SELECT '100%%' = '%(v)s'", {}, "a string literal"),
    ("SELECT 'open %(v)s", {}, "a string literal"),
    ("SELECT 'open \\' %(v)s", {}, "a string literal"),
    ("SELECT x'%(v)s'", {}, "a string literal"),
    ('SELECT "%(v)s"', {}, "a quoted identifier"),
    ("SELECT `%(v)s`", {}, "a quoted identifier"),
    ("SELECT `a``%(v)s`", {}, "a quoted identifier"),
    ("SELECT `a\\`%(v)s`", {}, "a quoted identifier"),
    ('SELECT "open %(v)s', {}, "a quoted identifier"),
    ("SELECT 1 -- %(v)s", {}, "a comment"),
    ("SELECT 1 --%(v)s", {}, "a comment"),
    ("SELECT 1 # %(v)s", {}, "a comment"),
    ("SELECT 1 // %(v)s", {}, "a comment"),
    ("SELECT 1 /* %(v)s */", {}, "a comment"),
    ("SELECT 1 /*%(v)s*/", {}, "a comment"),
    ("SELECT 1 /* open %(v)s", {}, "a comment"),
    ("SELECT 1 /* '*/ /* %(v)s */", {}, "a comment"),
    ("SELECT 1 /* outer /* inner */ %(v)s */", {}, "a comment"),
    # Current servers nest comments, 18.16 ends this one at the first */ and then opens a string.
    ("SELECT 1 /* outer /* inner */ it's */ %(v)s", {}, "a string literal"),
    ("SELECT 1 -- it's\n, '%(v)s'", {}, "a string literal"),
    ("SELECT 1 /* it's */, '%(v)s'", {}, "a string literal"),
    ("SELECT $$%(v)s$$", {}, "a string literal"),
    ("SELECT $tag$ it's %(v)s $tag$", {}, "a string literal"),
    ("SELECT $tag$ open %(v)s", {}, "a string literal"),
    ("SELECT $%(v)s$ x", {}, "a string literal"),
    ("SELECT ‘%(v)s’", {}, "a string literal"),
    ("SELECT “%(v)s”", {}, "a quoted identifier"),
    # After NULL a '$' goes on with the bare word, so no heredoc opens and the quote does.
    ("SELECT %(n)s$t$ ' $t$, %(v)s", {"n": None}, "a string literal"),
]


@pytest.mark.parametrize("sql, params, place", REFUSED)
def test_a_placeholder_inside_text_is_refused_before_anything_is_sent(peer, sql, params, place):
    with pytest.raises(ValueError) as info:
        peer.client.execute(sql, {"v": "x", **params})
    assert str(info.value).startswith(f"placeholder %(v)s is inside {place}; ")
    assert peer.requests == []


# What only current servers parse, checked by the text sent: once the quote, heredoc or comment has
# closed, the placeholder is filled.
SENT = [
    ("SELECT $t$ it's 100%% $t$, %(v)s", {}, "SELECT $t$ it's 100% $t$, 'x'"),
    ("SELECT a$b, %(v)s", {}, "SELECT a$b, 'x'"),
    ("SELECT $ %(v)s", {}, "SELECT $ 'x'"),
    ("SELECT ‘it's’, “a\"b”, %(v)s", {}, "SELECT ‘it's’, “a\"b”, 'x'"),
    ("SELECT 1 /* a /* b */ c */ %(v)s", {}, "SELECT 1 /* a /* b */ c */ 'x'"),
    ("SELECT 1 # it's\n, %(v)s", {}, "SELECT 1 # it's\n, 'x'"),
    ("SELECT %(n)s$t$ ' $t$, %(v)s", {"n": 5}, "SELECT 5$t$ ' $t$, 'x'"),
    ("SELECT '%%(v)s' || %(v)s", {}, "SELECT '%(v)s' || 'x'"),
]


@pytest.mark.parametrize("sql, params, text", SENT)
def test_placeholders_after_closed_text_are_filled(peer, sql, params, text):
    peer.client.execute(sql, {"v": "x", **params})
    assert peer.statements() == [text]


def test_without_params_nothing_is_scanned(peer):
    peer.client.execute("SELECT '%(v)s' /* %(w)s")
    assert peer.statements() == ["SELECT '%(v)s' /* %(w)s"]


def test_a_placeholder_inside_text_is_refused_even_when_its_name_is_missing(peer):
    with pytest.raises(ValueError, match=re.escape("placeholder %(nope)s is inside a string literal")):
        peer.client.execute("SELECT '%(nope)s'", {})


PIECES = ["'", '"', "`", "\\", "-", "/", "*", "#", "$", "t", "1", " ", "\n", "‘", "’", "“", "”", "%%", "%(v)s"]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(pieces=st.lists(st.sampled_from(PIECES), max_size=24))
def test_any_mix_of_quotes_and_comments_is_either_filled_or_refused(peer, pieces):
    # Open quotes and comments at the end, stray escapes and half-made tags must never upset the
    # scan: the statement is refused, or sent with its placeholders filled and nothing else changed.
    sql = "SELECT " + "".join(pieces)
    sent_before = len(peer.requests)
    try:
        peer.client.execute(sql, {"v": "x"})
    except ValueError as error:
        assert str(error).startswith("placeholder %(v)s is inside ")
        assert len(peer.requests) == sent_before
    else:
        expected = "SELECT " + "".join({"%(v)s": "'x'", "%%": "%"}.get(piece, piece) for piece in pieces)
        assert peer.statements()[-1] == expected
