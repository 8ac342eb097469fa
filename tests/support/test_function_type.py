"""The package's function objects are all of one type, whichever module made them: the support
library that defines the type is loaded once, not copied into each module."""
import vestry.client
import vestry.joinery
import vestry.pool
import vestry.tandem


def test_functions_of_every_module_share_one_type():
    functions = {
        "client": vestry.client.ClickHouseClient.execute,
        "joinery": vestry.joinery.drop_table,
        "pool": vestry.pool.PoolEntry.acquire,
        "tandem": vestry.tandem._to_thread,
    }
    types = {name: type(f) for name, f in functions.items()}
    assert len(set(types.values())) == 1, types
    assert type(vestry.joinery.drop_table).__name__ == "function"
