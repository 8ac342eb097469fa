"""A method taken off the class and called on something that is not a client is refused with
CPython's own TypeError for a method descriptor, never run on it."""
import pytest

from vestry.client import ClickHouseClient


class NotAClient:
    _lock = None


@pytest.mark.parametrize(
    "name, args",
    [
        ("execute", ("SELECT 1",)),
        ("query", ("SELECT 1",)),
        ("fetch_one", ("SELECT 1",)),
        ("fetch_all", ("SELECT 1",)),
        ("insert", ("t", [(1,)])),
        ("close", ()),
    ],
)
@pytest.mark.parametrize("stranger", [object(), NotAClient(), (1, 2)], ids=["object", "look-alike", "tuple"])
def test_an_unbound_method_refuses_what_is_not_a_client(name, args, stranger):
    method = getattr(ClickHouseClient, name)
    with pytest.raises(TypeError) as info:
        method(stranger, *args)
    assert str(info.value) == (
        f"descriptor '{name}' for 'ClickHouseClient' objects doesn't apply to a '{type(stranger).__name__}' object"
    )
