"""The proxy environment is honoured as curl and Python's urllib honour it: http_proxy for HTTP,
https_proxy (through CONNECT) for HTTPS, no_proxy to go direct; upper-case HTTP_PROXY is ignored.
Credentials never travel in a URL: a plain-HTTP proxy sees the Authorization header only, a tunnel
nothing."""
import base64

import pytest

from vestry.client import ClickHouseClient

from tests.relays import ForwardProxy

PROXY_VARIABLES = ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                   "NO_PROXY"]


@pytest.fixture
def proxy(monkeypatch):
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    with ForwardProxy() as p:
        yield p


ROUTES = {
    "http_proxy": ({"http_proxy": "{proxy}"}, True),
    "http_proxy, host in no_proxy": ({"http_proxy": "{proxy}", "no_proxy": "127.0.0.1"}, False),
    "http_proxy, no_proxy for all": ({"http_proxy": "{proxy}", "no_proxy": "*"}, False),
    "http_proxy, another host in no_proxy": ({"http_proxy": "{proxy}", "no_proxy": "db.example,10.0.0.1"}, True),
    "upper-case HTTP_PROXY": ({"HTTP_PROXY": "{proxy}"}, False),
    "https_proxy only": ({"https_proxy": "{proxy}"}, False),
}


@pytest.mark.parametrize("variables, through", ROUTES.values(), ids=ROUTES.keys())
def test_plain_http_goes_through_the_proxy_the_environment_names(select_once, clickhouse_server, proxy, monkeypatch, variables,
                                                                  through):
    for name, value in variables.items():
        monkeypatch.setenv(name, value.format(proxy=proxy.url))
    assert select_once(clickhouse_server.app_config(), "SELECT 7") == [(7,)]
    assert (len(proxy.heads) > 0) == through


def test_a_plain_http_proxy_sees_credentials_only_in_the_authorization_header(select_once, clickhouse_server, proxy, monkeypatch):
    monkeypatch.setenv("http_proxy", proxy.url)
    config = clickhouse_server.app_config()
    assert select_once(config, "SELECT 7") == [(7,)]
    (head,) = proxy.heads
    request_line, _, headers = head.partition(b"\r\n")
    assert request_line.startswith(b"POST http://127.0.0.1:")
    secret = config.password.encode()
    assert secret not in head and b"vestry_app" not in request_line
    basic = base64.b64encode(b"vestry_app:" + secret)
    assert b"Authorization: Basic " + basic in headers and b"Proxy-Authorization" not in headers


def test_https_goes_through_a_connect_tunnel_that_hides_the_credentials(select_once, tls_server, proxy, monkeypatch):
    monkeypatch.setenv("https_proxy", proxy.url)
    config = tls_server.tls_config(username="vestry_app", password=tls_server.secret_password)
    assert select_once(config, "SELECT 7") == [(7,)]
    (head,) = proxy.heads
    assert head.startswith(f"CONNECT 127.0.0.1:{tls_server.https_port} ".encode())
    assert b"Authorization" not in head and tls_server.secret_password.encode() not in head
