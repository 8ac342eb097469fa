"""HTTPS against a real server: a private CA given as a file or a folder replaces the system's store,
the host name is checked, client certificates are sent from files, and every failure is a
ConnectionError naming host:port and the TLS reason, never what a key file holds."""
import pytest

from vestry.client import ClickHouseClient, ClickHouseError, OutcomeUnknownError

from tests.relays import TcpRelay


# -- the server's certificate -----------------------------------------------------------------

TRUSTED = {
    "ca file": lambda m: {"tls_ca_file": str(m.ca_file)},
    "ca folder": lambda m: {"tls_ca_file": "", "tls_ca_path": str(m.ca_folder())},
    "not verified": lambda m: {"tls_ca_file": "", "http_verify": False},
}


@pytest.mark.parametrize("trust", TRUSTED.values(), ids=TRUSTED.keys())
def test_a_server_certificate_from_the_given_ca_is_accepted(select_once, tls_server, tls_material, trust):
    assert select_once(tls_server.tls_config(**trust(tls_material))) == [(1,)]


REFUSED = {
    "system store only": (lambda m: {"tls_ca_file": ""}, "not trusted by the system's store"),
    "another ca": (lambda m: {"tls_ca_file": str(m.foreign_ca_file)}, "not signed by the CA of tls_ca_file"),
    "a name the certificate lacks": (
        lambda m: {"host": "127.0.0.2"},
        "does not name the host.*no alternative certificate subject name matches target host name '127.0.0.2'",
    ),
    "an unreadable ca file": (lambda m: {"tls_ca_file": str(m.folder / "missing.pem")}, "cannot be read"),
}


@pytest.mark.parametrize("settings, reason", REFUSED.values(), ids=REFUSED.keys())
def test_a_server_certificate_that_cannot_be_verified_is_refused(select_once, tls_server, tls_material, settings, reason):
    config = tls_server.tls_config(**settings(tls_material))
    with pytest.raises(ConnectionError, match=reason) as info:
        select_once(config)
    assert not isinstance(info.value, OutcomeUnknownError)
    assert f"ClickHouse at {config.host}:{tls_server.https_port}: TLS: " in str(info.value)


def test_the_host_name_is_checked_for_writes_too(tls_server):
    c = ClickHouseClient(tls_server.tls_config(host="127.0.0.2"))
    # Nothing was sent: the handshake failed before the statement went out.
    with pytest.raises(ConnectionError, match="does not name the host") as info:
        c.execute("CREATE DATABASE never_made")
    assert not isinstance(info.value, OutcomeUnknownError)
    assert "never_made" not in tls_server.query("SHOW DATABASES")


# -- client certificates ----------------------------------------------------------------------


def client_files(m, which):
    return {
        "the test ca's": {"tls_cert_file": str(m.client_cert), "tls_key_file": str(m.client_key)},
        "one in a single file": {"tls_cert_file": str(combined(m))},
        "none": {},
        "a foreign ca's": {"tls_cert_file": str(m.foreign_client_cert), "tls_key_file": str(m.foreign_client_key)},
    }[which]


def combined(m):
    path = m.folder / "client-and-key.pem"
    path.write_bytes(m.client_cert.read_bytes() + m.client_key.read_bytes())
    return path


@pytest.mark.parametrize("which", ["the test ca's", "one in a single file"])
def test_a_client_certificate_from_the_servers_ca_is_accepted(select_once, mtls_server, tls_material, which):
    assert select_once(mtls_server.tls_config(**client_files(tls_material, which))) == [(1,)]


@pytest.mark.parametrize("which", ["none", "a foreign ca's"])
def test_a_missing_or_foreign_client_certificate_is_refused(select_once, mtls_server, tls_material, which):
    with pytest.raises(ConnectionError, match=f"127.0.0.1:{mtls_server.https_port}: TLS: .*client certificate"):
        select_once(mtls_server.tls_config(**client_files(tls_material, which)))


@pytest.mark.parametrize("which", ["none", "a foreign ca's"])
def test_a_write_refused_for_its_client_certificate_says_why(mtls_server, tls_material, which):
    c = ClickHouseClient(mtls_server.tls_config(**client_files(tls_material, which)))
    # The statement may have left before the server's refusal arrived (TLS 1.3 checks the client's
    # certificate after the handshake), so an unknown outcome is allowed; the reason must be given.
    with pytest.raises(ConnectionError, match="TLS: .*client certificate"):
        c.execute("CREATE DATABASE never_made")
    assert "never_made" not in mtls_server.query("SHOW DATABASES")


def key_body(path):
    return "".join(line for line in path.read_text().splitlines() if not line.startswith("-----"))


@pytest.mark.parametrize(
    "files",
    [
        lambda m: {"tls_cert_file": str(m.client_cert), "tls_key_file": str(m.foreign_client_key)},  # not its key
        lambda m: {"tls_cert_file": str(m.client_key), "tls_key_file": str(m.client_key)},  # a key as certificate
    ],
    ids=["key of another certificate", "key given as the certificate"],
)
def test_unusable_client_files_fail_without_showing_the_key(select_once, mtls_server, tls_material, files):
    settings = files(tls_material)
    with pytest.raises(ConnectionError, match="TLS: tls_cert_file or tls_key_file") as info:
        select_once(mtls_server.tls_config(**settings))
    for key in (tls_material.client_key, tls_material.foreign_client_key):
        assert key_body(key)[:40] not in str(info.value)


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"secure": False, "tls_ca_file": "/etc/ch/ca.pem"}, "config.tls_ca_file is set but secure is False"),
        ({"secure": False, "tls_cert_file": "/etc/ch/c.pem"}, "config.tls_cert_file is set but secure is False"),
        ({"secure": True, "tls_key_file": "/etc/ch/c.key"}, "config.tls_key_file is set without tls_cert_file"),
    ],
)
def test_tls_files_that_would_be_ignored_are_refused(clickhouse_server, settings, message):
    with pytest.raises(ValueError, match=message):
        ClickHouseClient(clickhouse_server.config(**settings))


# -- everything works over both schemes -------------------------------------------------------


@pytest.fixture(params=["http", "https"])
def through_relay(request, clickhouse_server, tls_server):
    """(config, relay): a client configuration whose connections pass a counting TcpRelay, for HTTP
    (the session's server) or HTTPS (the TLS server, with its CA trusted)."""
    if request.param == "http":
        server, port, settings = clickhouse_server, clickhouse_server.http_port, {}
    else:
        server, port, settings = tls_server, tls_server.https_port, {"secure": True, "tls_ca_file": str(
            tls_server.tls.ca_file)}
    relay = TcpRelay(port)
    yield server, server.config(port=relay.port, **settings), relay
    relay.close()


def test_every_operation_keeps_one_connection_and_reconnects_when_it_is_dropped(through_relay):
    server, config, relay = through_relay
    server.query("CREATE DATABASE IF NOT EXISTS over_schemes")
    server.query("DROP TABLE IF EXISTS over_schemes.t")
    server.query("CREATE TABLE over_schemes.t (id UInt64, name String) ENGINE = Memory")
    c = ClickHouseClient(config)
    c.insert("over_schemes.t", [(i, f"n{i}") for i in range(1000)])
    assert c.execute("SELECT count(), sum(id) FROM over_schemes.t") == [(1000, 499500)]
    assert c.query("SELECT id, name FROM over_schemes.t WHERE id = 7") == [{"id": 7, "name": "n7"}]
    assert c.fetch_one("SELECT name FROM over_schemes.t WHERE id = %(id)s", {"id": 9}) == {"name": "n9"}
    with pytest.raises(ClickHouseError) as info:
        c.execute("SELECT * FROM over_schemes.missing")
    assert info.value.code == 60
    assert relay.connections == 1  # kept alive through all of it, the error too
    relay.drop_connections()
    assert c.execute("SELECT 2") == [(2,)]  # a read goes out again on a new connection
    assert relay.connections == 2
    c.insert("over_schemes.t", [(1000, "again")])
    assert c.fetch_one("SELECT count() AS n FROM over_schemes.t") == {"n": 1001}
    c.close()
