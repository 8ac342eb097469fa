// The documented interface of vestry.client: class and method docstrings and signatures.
#pragma once
#include "operations.hpp"
#include "async_stream.hpp"
#include "row_stream.hpp"

namespace client {

inline constexpr const char* kModuleDoc =
    "A synchronous ClickHouse client over the HTTP interface (libcurl), with results decoded from the\n"
    "Native format straight into Python objects.";

inline constexpr const char* kClientDoc =
    "ClickHouseClient(config)\n--\n\n"
    "One keep-alive HTTP connection to a ClickHouse server, set up from a ClickHouseConfig.\n\n"
    "Operations run one at a time: each holds the client's `_lock` while it runs, and releases the GIL\n"
    "while it waits on the network. The connection is opened by the first operation and re-opened\n"
    "when the server has dropped it.";

// Every operation but close() takes these keyword-only arguments.
inline const std::vector<vs::Param> kCallOptions = {{"settings", "Optional[dict]"}, {"query_id", "Optional[str]"}};

inline constexpr const char* kLastSummaryDoc =
    "The server's summary of the last operation's last request (X-ClickHouse-Summary) as a dict of\n"
    "int: read_rows, read_bytes, written_rows, written_bytes, total_rows_to_read and, from newer\n"
    "servers, result_rows, result_bytes, elapsed_ns and others. None before the first operation and\n"
    "when the server sends no summary (18.16 sends none).";

inline constexpr const char* kLastQueryIdDoc =
    "The id the server gave the last operation's last request (X-ClickHouse-Query-Id), the query_id\n"
    "argument when one was given; None when the server sends none (18.16).";

inline const vs::Spec kExecute = {
    .name = "execute",
    .qualname = "ClickHouseClient.execute",
    .doc = "Run one statement and return its rows as a list of tuples in column order ([] for a\n"
           "statement that returns no rows). `params` fills %(name)s placeholders with SQL literals;\n"
           "with params, %% stands for a literal percent sign. A statement written with the server's\n"
           "{name:Type} placeholders instead sends `params` for the server to bind (not on 18.16).\n"
           "`settings` (keyword-only): server settings for this call, over the config's; `query_id`: the\n"
           "id the server gives the statement.",
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "list",
    .impl = op_execute,
};

inline constexpr const char* kRowsAsDictsDoc =
    "Run one statement and return its rows as a list of dicts (column name to value).";

inline const vs::Spec kQuery = {
    .name = "query",
    .qualname = "ClickHouseClient.query",
    .doc = kRowsAsDictsDoc,
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "list",
    .impl = op_query,
};

inline const vs::Spec kFetchAll = {
    .name = "fetch_all",
    .qualname = "ClickHouseClient.fetch_all",
    .doc = kRowsAsDictsDoc,
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "list",
    .impl = op_query,
};

inline const vs::Spec kFetchOne = {
    .name = "fetch_one",
    .qualname = "ClickHouseClient.fetch_one",
    .doc = "Run one statement and return its first row as a dict, or None when it has no rows.",
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "Optional[dict]",
    .impl = op_fetch_one,
};

inline const vs::Spec kInsert = {
    .name = "insert",
    .qualname = "ClickHouseClient.insert",
    .doc = "Insert `rows` (an iterable of sequences, consumed once) into `table` (\"name\" or\n"
           "\"database.name\"). `columns` names the columns to fill, in the order of each row's values;\n"
           "None fills all of them in table order. Values are converted by the columns' real types; a\n"
           "value that does not fit raises an error naming its row and column. Rows that fit in one block\n"
           "(65,536) are sent only once all are encoded, so a bad value sends nothing; longer inputs go out\n"
           "block by block as they are encoded (memory stays one block), and a bad value after the first\n"
           "block abandons the request with an error that says how many rows had been sent.",
    .params = {{"self"}, {"table", "str"}, {"rows", "Iterable[Sequence]"}, {"columns", "Optional[Sequence[str]]"}},
    .kwonly = kCallOptions,
    .returns = "None",
    .impl = op_insert,
};

inline const vs::Spec kIterRows = {
    .name = "iter_rows",
    .qualname = "ClickHouseClient.iter_rows",
    .doc = "Run one statement and return an iterator of its rows (tuples in column order), read from the\n"
           "server block by block as it is iterated: about one block is held in memory whatever the\n"
           "result's size. Same parameters and errors as execute; an error that comes before the first\n"
           "rows is raised by this call, one that comes later when the iteration reaches it, after the\n"
           "rows before it were given out. The client is busy until the stream is read to its end,\n"
           "closed (close(), or leaving `with` on it) or dropped; ending it early stops the statement.",
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "RowStream",
    .impl = op_iter_rows,
};

inline const vs::Spec kIterBlocks = {
    .name = "iter_blocks",
    .qualname = "ClickHouseClient.iter_blocks",
    .doc = "As iter_rows, but the iterator gives each block the server sent as a list of row tuples\n"
           "(never an empty one).",
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "RowStream",
    .impl = op_iter_blocks,
};

inline const vs::Spec kAiterRows = {
    .name = "aiter_rows",
    .qualname = "ClickHouseClient.aiter_rows",
    .doc = "As iter_rows, for `async for` in asyncio code: returns an AsyncRowStream at once, without\n"
           "I/O. The statement is sent by the first step, and each block is read on a worker thread of\n"
           "the running loop's default executor, so the loop never waits on the network; the rows of a\n"
           "block are then given out on the loop's thread. End it early with `await stream.aclose()`\n"
           "or `async with`. A step cancelled while its block is read ends the stream.",
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "AsyncRowStream",
    .impl = op_aiter_rows,
};

inline const vs::Spec kAiterBlocks = {
    .name = "aiter_blocks",
    .qualname = "ClickHouseClient.aiter_blocks",
    .doc = "As aiter_rows, giving each block as a list of row tuples.",
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "AsyncRowStream",
    .impl = op_aiter_blocks,
};

inline const vs::Spec kEndStream = {
    .name = "_end_stream",
    .qualname = "ClickHouseClient._end_stream",
    .doc = "End the stream open on this client if this thread (and asyncio task) opened it; True if one was.\n"
           "vestry.pool calls it when an acquire() block is left.",
    .params = {{"self"}},
    .returns = "bool",
    .impl = op_end_stream,
};

inline const vs::Spec kClose = {
    .name = "close",
    .qualname = "ClickHouseClient.close",
    .doc = "Close the connection. Closing again does nothing; other operations then raise RuntimeError.",
    .params = {{"self"}},
    .returns = "None",
    .impl = op_close,
};

}  // namespace client
