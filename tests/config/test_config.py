import copy
import inspect
import math
import pickle
import re
import sys

import pytest

from vestry.config import ClickHouseConfig

DEFAULTS = {
    "host": "localhost",
    "port": 8123,
    "database": "default",
    "username": "default",
    "password": "",
    "secure": False,
    "protocol": "http",
    "connect_timeout": 10,
    "send_receive_timeout": 300,
    "http_verify": True,
    "compression": False,
    "log_name": "vestry",
    "max_response_bytes": 0,
    "tls_ca_file": "",
    "tls_ca_path": "",
    "tls_cert_file": "",
    "tls_key_file": "",
    "settings": {},
}

TLS_FIELDS = ["tls_ca_file", "tls_ca_path", "tls_cert_file", "tls_key_file"]

CUSTOM = {
    "host": "ch.example.org",
    "port": 8443,
    "database": "analytics",
    "username": "app",
    "password": "hunter2",
    "secure": True,
    "protocol": "http",
    "connect_timeout": 2.5,
    "send_receive_timeout": 60,
    "http_verify": False,
    "compression": True,
    "log_name": "app.db",
    "max_response_bytes": 1 << 20,
    "tls_ca_file": "/etc/ch/ca.pem",
    "tls_ca_path": "/etc/ch/cas",
    "tls_cert_file": "/etc/ch/client.pem",
    "tls_key_file": "/etc/ch/client.key",
    "settings": {"max_threads": 4, "log_comment": "app", "max_execution_time": 2.5, "use_uncompressed_cache": True},
}


def test_defaults_are_the_documented_ones():
    config = ClickHouseConfig()
    assert {name: getattr(config, name) for name in DEFAULTS} == DEFAULTS


def test_every_field_is_taken_as_given():
    config = ClickHouseConfig(**CUSTOM)
    assert {name: getattr(config, name) for name in CUSTOM} == CUSTOM


def test_signature_lists_the_keyword_only_fields_in_order():
    params = inspect.signature(ClickHouseConfig).parameters
    assert list(params) == list(DEFAULTS)
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    assert {name: p.default for name, p in params.items()} == DEFAULTS


@pytest.mark.parametrize(
    "args, kwargs, fragment",
    [
        (("localhost",), {}, "keyword arguments only"),
        ((), {"hostname": "x"}, "unexpected keyword argument 'hostname'"),
    ],
)
def test_construction_is_keyword_only_with_known_names(args, kwargs, fragment):
    with pytest.raises(TypeError, match=fragment):
        ClickHouseConfig(*args, **kwargs)


@pytest.mark.parametrize(
    "field, value, error, fragment",
    [
        ("port", 0, ValueError, "between 1 and 65535"),
        ("port", 65536, ValueError, "between 1 and 65535"),
        ("port", -1, ValueError, "between 1 and 65535"),
        ("port", 10**30, ValueError, "between 1 and 65535"),
        ("port", "8123", TypeError, "'port' must be int"),
        ("port", 8123.0, TypeError, "'port' must be int"),
        ("port", True, TypeError, "'port' must be int"),
        ("connect_timeout", -1, ValueError, "non-negative"),
        ("connect_timeout", -0.001, ValueError, "non-negative"),
        ("connect_timeout", math.nan, ValueError, "non-negative"),
        pytest.param("connect_timeout", 10**400, ValueError, "'connect_timeout' is out of range", id="huge-timeout"),
        pytest.param("send_receive_timeout", -(10**400), ValueError, "'send_receive_timeout' is out of range",
                     id="huge-negative-timeout"),
        ("connect_timeout", "10", TypeError, "'connect_timeout' must be int or float"),
        ("send_receive_timeout", -5, ValueError, "non-negative"),
        ("send_receive_timeout", None, TypeError, "'send_receive_timeout' must be int or float"),
        ("protocol", "native", ValueError, "'http' is the only wire protocol"),
        ("protocol", "https", ValueError, "'http' is the only wire protocol"),
        ("protocol", "HTTP", ValueError, "'http' is the only wire protocol"),
        ("protocol", None, TypeError, "'protocol' must be str"),
        ("host", "", ValueError, "'host' must not be empty"),
        ("host", "evil.org/path?", ValueError, "host name or address"),
        ("host", "user@evil.org", ValueError, "host name or address"),
        ("host", "a b", ValueError, "host name or address"),
        ("host", 127001, TypeError, "'host' must be str"),
        ("database", None, TypeError, "'database' must be str"),
        ("username", b"default", TypeError, "'username' must be str"),
        ("password", None, TypeError, "'password' must be str"),
        ("log_name", 1, TypeError, "'log_name' must be str"),
        ("secure", 1, TypeError, "'secure' must be bool"),
        ("http_verify", "yes", TypeError, "'http_verify' must be bool"),
        ("compression", None, TypeError, "'compression' must be bool"),
        ("max_response_bytes", -1, ValueError, "'max_response_bytes' must be a non-negative number of bytes"),
        ("max_response_bytes", -(10**30), ValueError, "'max_response_bytes' must be a non-negative number of bytes"),
        ("max_response_bytes", sys.maxsize + 1, ValueError, "'max_response_bytes' is out of range"),
        ("max_response_bytes", True, TypeError, "'max_response_bytes' must be int"),
        ("max_response_bytes", 1024.0, TypeError, "'max_response_bytes' must be int"),
        ("max_response_bytes", "1024", TypeError, "'max_response_bytes' must be int"),
        ("max_response_bytes", None, TypeError, "'max_response_bytes' must be int"),
        *[(field, None, TypeError, f"'{field}' must be str") for field in TLS_FIELDS],
        *[(field, b"/etc/ch/ca.pem", TypeError, f"'{field}' must be str") for field in TLS_FIELDS],
        *[(field, "/etc/ch/ca.pem\0.txt", ValueError, f"'{field}' must be a path without NUL") for field in TLS_FIELDS],
    ],
)
def test_bad_values_are_refused_with_a_clear_error(field, value, error, fragment):
    with pytest.raises(error, match=fragment):
        ClickHouseConfig(**{field: value})


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1", "::1", "[::1]", "ch-1.internal"])
def test_host_names_and_addresses_are_accepted(host):
    assert ClickHouseConfig(host=host).host == host


@pytest.mark.parametrize(
    "field, value",
    [
        ("connect_timeout", 0), ("send_receive_timeout", 0.5), ("port", 1), ("port", 65535),
        ("max_response_bytes", 0), ("max_response_bytes", 1), ("max_response_bytes", sys.maxsize),
    ],
)
def test_boundary_values_are_accepted(field, value):
    assert getattr(ClickHouseConfig(**{field: value}), field) == value


class Bytes(int):
    def __repr__(self):
        return "Bytes()"


def test_a_byte_cap_given_as_an_int_subclass_is_kept_as_a_plain_int():
    config = ClickHouseConfig(max_response_bytes=Bytes(4096))
    assert type(config.max_response_bytes) is int and config.max_response_bytes == 4096
    assert "max_response_bytes=4096" in repr(config)


def test_fields_are_read_only():
    config = ClickHouseConfig()
    for name in DEFAULTS:
        with pytest.raises(AttributeError):
            setattr(config, name, getattr(config, name))


def test_equality_and_hash_go_by_value():
    a, b = ClickHouseConfig(**CUSTOM), ClickHouseConfig(**CUSTOM)
    assert a == b and not a != b
    assert hash(a) == hash(b)
    assert len({a, b}) == 1
    for name, other in [("host", "other"), ("port", 9000), ("password", "other"), ("secure", False), ("log_name", "x"),
                        ("max_response_bytes", 0), *[(field, "") for field in TLS_FIELDS]]:
        changed = ClickHouseConfig(**{**CUSTOM, name: other})
        assert changed != a and not changed == a
    assert a != "not a config"
    assert ClickHouseConfig(connect_timeout=10) == ClickHouseConfig(connect_timeout=10.0)
    assert hash(ClickHouseConfig(connect_timeout=10)) == hash(ClickHouseConfig(connect_timeout=10.0))


def test_repr_shows_every_field_but_masks_the_password():
    text = repr(ClickHouseConfig(**CUSTOM))
    assert "hunter2" not in text
    assert "password='***'" in text
    for name, value in CUSTOM.items():
        if name != "password":
            assert f"{name}={value!r}" in text
    assert text.startswith("ClickHouseConfig(") and text.endswith(")")
    assert re.findall(r"(\w+)=", text) == list(CUSTOM)
    assert str(ClickHouseConfig(**CUSTOM)) == text


def test_repr_of_an_empty_password_shows_it_empty():
    assert "password=''" in repr(ClickHouseConfig())


def test_a_password_that_looks_like_other_text_is_still_masked():
    text = repr(ClickHouseConfig(password="host='localhost'", username="u"))
    assert text.count("host='localhost'") == 1


@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy, lambda c: pickle.loads(pickle.dumps(c))])
def test_copies_keep_every_field(clone):
    original = ClickHouseConfig(**CUSTOM)
    copied = clone(original)
    assert copied == original
    assert copied.password == "hunter2"


# CUSTOM without the byte cap and the TLS files, pickled by a build from before those fields existed.
OLD_PICKLES = [
    pytest.param(
        b"\x80\x02cfunctools\npartial\nq\x00c__builtin__\ngetattr\nq\x01cvestry.config\nClickHouseConfig\nq"
        b"\x02X\x07\x00\x00\x00__new__q\x03\x86q\x04Rq\x05\x85q\x06Rq\x07(h\x05h\x02\x85q\x08}q\t(X\x04\x00"
        b"\x00\x00hostq\nX\x0e\x00\x00\x00ch.example.orgq\x0bX\x04\x00\x00\x00portq\x0cM\xfb X\x08\x00\x00\x00"
        b"databaseq\rX\t\x00\x00\x00analyticsq\x0eX\x08\x00\x00\x00usernameq\x0fX\x03\x00\x00\x00appq\x10X\x08"
        b"\x00\x00\x00passwordq\x11X\x07\x00\x00\x00hunter2q\x12X\x06\x00\x00\x00secureq\x13\x88X\x08\x00\x00"
        b"\x00protocolq\x14X\x04\x00\x00\x00httpq\x15X\x0f\x00\x00\x00connect_timeoutq\x16G@\x04\x00\x00\x00"
        b"\x00\x00\x00X\x14\x00\x00\x00send_receive_timeoutq\x17K<X\x0b\x00\x00\x00http_verifyq\x18\x89X\x0b"
        b"\x00\x00\x00compressionq\x19\x88X\x08\x00\x00\x00log_nameq\x1aX\x06\x00\x00\x00app.dbq\x1buNtq\x1cb)"
        b"Rq\x1d.",
        id="protocol-2",
    ),
    pytest.param(
        b"\x80\x04\x95\x0e\x01\x00\x00\x00\x00\x00\x00\x8c\rvestry.config\x94\x8c\x10ClickHouseConfig\x94\x93"
        b"\x94)}\x94(\x8c\x04host\x94\x8c\x0ech.example.org\x94\x8c\x04port\x94M\xfb \x8c\x08database\x94\x8c"
        b"\tanalytics\x94\x8c\x08username\x94\x8c\x03app\x94\x8c\x08password\x94\x8c\x07hunter2\x94\x8c\x06sec"
        b"ure\x94\x88\x8c\x08protocol\x94\x8c\x04http\x94\x8c\x0fconnect_timeout\x94G@\x04\x00\x00\x00\x00\x00"
        b"\x00\x8c\x14send_receive_timeout\x94K<\x8c\x0bhttp_verify\x94\x89\x8c\x0bcompression\x94\x88\x8c\x08"
        b"log_name\x94\x8c\x06app.db\x94u\x92\x94.",
        id="protocol-4",
    ),
]


@pytest.mark.parametrize("data", OLD_PICKLES)
def test_a_pickle_from_before_the_byte_cap_loads_without_a_cap(data):
    assert pickle.loads(data) == ClickHouseConfig(
        **{**CUSTOM, "max_response_bytes": 0, **dict.fromkeys(TLS_FIELDS, ""), "settings": {}})


# CUSTOM without the TLS files, pickled (protocol 4) by a build that had the byte cap but not them.
PICKLE_BEFORE_TLS = (
    b"\x80\x04\x95(\x01\x00\x00\x00\x00\x00\x00\x8c\rvestry.config\x94\x8c\x10ClickHouseConfig\x94\x93\x94)}"
    b"\x94(\x8c\x04host\x94\x8c\x0ech.example.org\x94\x8c\x04port\x94M\xfb \x8c\x08database\x94\x8c\tanalytics"
    b"\x94\x8c\x08username\x94\x8c\x03app\x94\x8c\x08password\x94\x8c\x07hunter2\x94\x8c\x06secure\x94\x88\x8c"
    b"\x08protocol\x94\x8c\x04http\x94\x8c\x0fconnect_timeout\x94G@\x04\x00\x00\x00\x00\x00\x00\x8c\x14send_"
    b"receive_timeout\x94K<\x8c\x0bhttp_verify\x94\x89\x8c\x0bcompression\x94\x88\x8c\x08log_name\x94\x8c\x06"
    b"app.db\x94\x8c\x12max_response_bytes\x94J\x00\x00\x10\x00u\x92\x94."
)


def test_a_pickle_from_before_the_tls_files_loads_without_them():
    # Nor the server settings, which came later still.
    assert pickle.loads(PICKLE_BEFORE_TLS) == ClickHouseConfig(**{**CUSTOM, **dict.fromkeys(TLS_FIELDS, ""), "settings": {}})


def test_tls_paths_show_in_the_repr_as_given():
    # Paths only: the record never opens the files, so nothing they hold can reach a repr or an error.
    text = repr(ClickHouseConfig(tls_cert_file="/run/secrets/client.pem", tls_key_file="/run/secrets/client.key"))
    assert "tls_cert_file='/run/secrets/client.pem'" in text and "tls_key_file='/run/secrets/client.key'" in text


def test_stored_values_are_kept_alive_by_the_record():
    import sys

    name = "".join(["db_", "refcount"])
    before = sys.getrefcount(name)
    configs = [ClickHouseConfig(database=name) for _ in range(100)]
    assert sys.getrefcount(name) == before + 100
    del configs
    assert sys.getrefcount(name) == before
