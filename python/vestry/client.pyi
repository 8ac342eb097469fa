import threading
from typing import Any, Iterable, Optional, Sequence, Union

from vestry.config import ClickHouseConfig

class ClickHouseError(Exception):
    code: int
    message: str
    name: Optional[str]

class OutcomeUnknownError(ConnectionError):
    """The connection failed after a statement that may change data was sent."""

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
    def close(self) -> None: ...
