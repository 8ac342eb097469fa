"""ClickHouse Table Creation Utilities: DDL builders and table maintenance through a client."""

from typing import Any, Dict, List, Optional, Protocol, Union

class _Executes(Protocol):
    def execute(self, sql: str, /) -> Any: ...

def create_table_initializer(
    table_name: str,
    columns: Dict[Any, Any],
    engine: str = "MergeTree()",
    order_by: Union[str, List[str], Any] = None,
    partition_by: Optional[str] = None,
    primary_key: Optional[Union[str, List[str], Any]] = None,
    ttl: Optional[str] = None,
    settings: Optional[Dict[Any, Any]] = None,
    if_not_exists: object = True,
    comment: Optional[str] = None,
) -> str: ...
def create_materialized_view_sql(
    view_name: str,
    target_table: str,
    select_query: str,
    engine: Optional[str] = None,
    populate: object = False,
    if_not_exists: object = True,
) -> str: ...
def create_projection_sql(
    table_name: str,
    projection_name: str,
    select_query: str,
    order_by: Optional[Union[str, List[str], Any]] = None,
) -> str: ...
def get_table_schema(client: _Executes, table_name: str) -> Dict[str, str]: ...
def optimize_table(client: _Executes, table_name: str, partition: Optional[str] = None, final: object = False) -> None: ...
def truncate_table(client: _Executes, table_name: str) -> None: ...
def drop_table(client: _Executes, table_name: str, if_exists: object = True) -> None: ...
def get_table_info(client: _Executes, table_name: str) -> Dict[str, Any]: ...
