import threading
from types import TracebackType
from typing import Any, Iterable, Iterator, Optional, Sequence, Union

from vestry.config import ClickHouseConfig

class ClickHouseError(Exception):
    code: int
    message: str
    name: Optional[str]

class OutcomeUnknownError(ConnectionError):
    """The connection failed after a statement that may change data was sent."""

class RowStream(Iterator[Any]):
    """The rows (iter_rows: tuples) or blocks (iter_blocks: lists of tuples) of one statement, read as
    they are iterated. Holds its client until it is read to its end, closed or dropped."""
    def __iter__(self) -> RowStream: ...
    def __next__(self) -> Any: ...
    def close(self) -> None: ...
    def __enter__(self) -> RowStream: ...
    def __exit__(
        self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None: ...

class AsyncRowStream:
    """The rows (aiter_rows) or blocks (aiter_blocks) of one statement for `async for`; each block is
    read on a worker thread of the running loop's default executor."""
    def __aiter__(self) -> AsyncRowStream: ...
    async def __anext__(self) -> Any: ...
    async def aclose(self) -> None: ...
    async def __aenter__(self) -> AsyncRowStream: ...
    async def __aexit__(
        self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None: ...
SettingValue = Union[str, int, float, bool]

class ClickHouseClient:
    config: ClickHouseConfig
    _lock: threading.Lock
    @property
    def last_summary(self) -> Optional[dict[str, Union[int, str]]]: ...
    @property
    def last_query_id(self) -> Optional[str]: ...
    def __init__(self, config: ClickHouseConfig) -> None: ...
    def execute(
        self, sql: str, params: Optional[dict[str, Any]] = None, *,
        settings: Optional[dict[str, SettingValue]] = None, query_id: Optional[str] = None,
    ) -> list[tuple[Any, ...]]: ...
    def query(
        self, sql: str, params: Optional[dict[str, Any]] = None, *,
        settings: Optional[dict[str, SettingValue]] = None, query_id: Optional[str] = None,
    ) -> list[dict[str, Any]]: ...
    def fetch_all(
        self, sql: str, params: Optional[dict[str, Any]] = None, *,
        settings: Optional[dict[str, SettingValue]] = None, query_id: Optional[str] = None,
    ) -> list[dict[str, Any]]: ...
    def fetch_one(
        self, sql: str, params: Optional[dict[str, Any]] = None, *,
        settings: Optional[dict[str, SettingValue]] = None, query_id: Optional[str] = None,
    ) -> Optional[dict[str, Any]]: ...
    def insert(
        self, table: str, rows: Iterable[Sequence[Any]], columns: Optional[Sequence[str]] = None, *,
        settings: Optional[dict[str, SettingValue]] = None, query_id: Optional[str] = None,
    ) -> None: ...
    def iter_rows(
        self, sql: str, params: Optional[dict[str, Any]] = None, *,
        settings: Optional[dict[str, SettingValue]] = None, query_id: Optional[str] = None,
    ) -> RowStream: ...
    def iter_blocks(
        self, sql: str, params: Optional[dict[str, Any]] = None, *,
        settings: Optional[dict[str, SettingValue]] = None, query_id: Optional[str] = None,
    ) -> RowStream: ...
    def aiter_rows(
        self, sql: str, params: Optional[dict[str, Any]] = None, *,
        settings: Optional[dict[str, SettingValue]] = None, query_id: Optional[str] = None,
    ) -> AsyncRowStream: ...
    def aiter_blocks(
        self, sql: str, params: Optional[dict[str, Any]] = None, *,
        settings: Optional[dict[str, SettingValue]] = None, query_id: Optional[str] = None,
    ) -> AsyncRowStream: ...
    def _end_stream(self) -> bool: ...
    def close(self) -> None: ...
