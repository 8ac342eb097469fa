// Maintenance and inspection statements, sent through the caller's client.
#include "maintenance.hpp"

#include "docstrings.hpp"
#include "sql_text.hpp"

namespace joinery {
namespace {

// client.execute(sql), looked up on the client at each call.
vs::Ref execute(PyObject* client, PyObject* sql) {
    // A null name is passed up as a failure before any call is made.
    PyObject* name = VS_ID("execute");
    if (!name) return nullptr;
    // The returned Ref owns the call's new reference; an exception raised by the client's execute
    // comes back as null.
    return vs::Ref::steal(PyObject_CallMethodOneArg(client, name, sql));
}

// Concatenates head, the table name and, when given, tail into one str, returning null if any
// append fails; ("TRUNCATE TABLE ", "logs") gives "TRUNCATE TABLE logs".
vs::Ref statement(const char* head, PyObject* table_name, const char* tail = nullptr) {
    vs::Text out;
    if (!out.ascii(head) || !out.str(table_name) || (tail && !out.ascii(tail))) return nullptr;
    return out.finish();
}

// Takes the statement as built, so a null from statement() or finish() passes straight through;
// the client's result is dropped unread and None is returned.
PyObject* run_and_drop(PyObject* client, vs::Ref sql) {
    if (!sql) return nullptr;
    vs::Ref result = execute(client, sql.get());
    if (!result) return nullptr;
    Py_RETURN_NONE;
}

// Runs DESCRIBE TABLE and maps each row's item 0 (column name) to its item 1 (type), in row order,
// so a repeated name keeps its last type; rows need only be iterable and each row indexable
// through item().
PyObject* get_table_schema(vs::Function*, vs::Args a) {
    PyObject *client = a[0], *table_name = a[1];
    if (!vs::expect_str(table_name, "table_name")) return nullptr;
    vs::Ref sql = statement("DESCRIBE TABLE ", table_name);
    if (!sql) return nullptr;
    vs::Ref rows = execute(client, sql.get());
    if (!rows) return nullptr;
    vs::Ref schema = vs::Ref::steal(PyDict_New());
    vs::Ref it = vs::Ref::steal(PyObject_GetIter(rows.get()));
    if (!schema || !it) return nullptr;
    // PyIter_Next returns null both at the end and on error, so the loop ends either way and the
    // check below tells the two apart.
    while (vs::Ref row = vs::Ref::steal(PyIter_Next(it.get()))) {
        vs::Ref name = item(row.get(), 0);
        if (!name) return nullptr;
        vs::Ref type = item(row.get(), 1);
        if (!type || PyDict_SetItem(schema.get(), name.get(), type.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return schema.release();
}

// With table "t", partition "p'1" and a true final the statement is OPTIMIZE TABLE t PARTITION
// 'p\'1' FINAL.
PyObject* optimize_table(vs::Function*, vs::Args a) {
    PyObject *client = a[0], *table_name = a[1], *partition = a[2], *final = a[3];
    if (!vs::expect_str(table_name, "table_name") || !vs::expect_str_or_none(partition, "partition")) return nullptr;
    vs::Text out;
    if (!out.ascii("OPTIMIZE TABLE ") || !out.str(table_name)) return nullptr;
    // An empty partition string is skipped like None, so no empty PARTITION clause is written.
    if (partition != Py_None && PyUnicode_GET_LENGTH(partition) &&
        (!out.ascii(" PARTITION '") || !write_literal_body(out, partition) || !out.ascii("'")))
        return nullptr;
    // final is read by truthiness, so any object is accepted; -1 means its __bool__ raised.
    int is_final = truth(final);
    if (is_final < 0 || (is_final && !out.ascii(" FINAL"))) return nullptr;
    return run_and_drop(client, out.finish());
}

PyObject* truncate_table(vs::Function*, vs::Args a) {
    if (!vs::expect_str(a[1], "table_name")) return nullptr;
    return run_and_drop(a[0], statement("TRUNCATE TABLE ", a[1]));
}

PyObject* drop_table(vs::Function*, vs::Args a) {
    if (!vs::expect_str(a[1], "table_name")) return nullptr;
    // if_exists picks the statement head by truthiness; an error from evaluating it stops before
    // anything is sent.
    int if_exists = truth(a[2]);
    if (if_exists < 0) return nullptr;
    return run_and_drop(a[0], statement(if_exists ? "DROP TABLE IF EXISTS " : "DROP TABLE ", a[1]));
}

// "db.table" names a table of another database; the parts query must look in that database only,
// or equally named tables of every database on the server would be summed together.
vs::Ref unquoted(PyObject* part) {
    // Strips one matching pair of backticks or double quotes, so "`analytics`" becomes analytics;
    // a part shorter than two characters or with unmatched ends comes back as it is.
    const Py_ssize_t len = PyUnicode_GET_LENGTH(part);
    if (len >= 2) {
        Py_UCS4 first = PyUnicode_READ_CHAR(part, 0);
        if ((first == '`' || first == '"') && PyUnicode_READ_CHAR(part, len - 1) == first)
            return vs::Ref::steal(PyUnicode_Substring(part, 1, len - 1));
    }
    return vs::Ref::borrow(part);
}

// Builds the system.parts query summing rows and byte sizes of the table's active parts;
// "db.events" is split at the first dot into database 'db' and table 'events', each written as an
// escaped literal.
vs::Ref parts_query(PyObject* table_name) {
    static const char head[] =
        "\n        SELECT \n            sum(rows) as row_count,\n            sum(bytes_on_disk) as total_bytes,\n"
        "            sum(data_compressed_bytes) as compressed_bytes,\n"
        "            sum(data_uncompressed_bytes) as uncompressed_bytes\n        FROM system.parts\n        WHERE ";
    vs::Text out;
    if (!out.ascii(head)) return nullptr;
    const Py_ssize_t dot = PyUnicode_FindChar(table_name, '.', 0, PyUnicode_GET_LENGTH(table_name), 1);
    // -2 is PyUnicode_FindChar's error result; -1 means no dot.
    if (dot == -2) return nullptr;
    vs::Ref table;
    if (dot < 0) {
        if (!out.ascii("database = currentDatabase() AND table = '")) return nullptr;
        // Without a dot the whole name, quotes included, becomes the table literal; unquoted() is
        // applied only to split parts.
        table = vs::Ref::borrow(table_name);
    } else {
        vs::Ref db_part = vs::Ref::steal(PyUnicode_Substring(table_name, 0, dot));
        vs::Ref table_part = vs::Ref::steal(PyUnicode_Substring(table_name, dot + 1, PyUnicode_GET_LENGTH(table_name)));
        if (!db_part || !table_part) return nullptr;
        vs::Ref database = unquoted(db_part.get());
        table = unquoted(table_part.get());
        if (!database || !table || !out.ascii("database = '") || !write_literal_body(out, database.get()) ||
            !out.ascii("' AND table = '"))
            return nullptr;
    }
    if (!write_literal_body(out, table.get()) || !out.ascii("' AND active = 1\n    ")) return nullptr;
    return out.finish();
}

// Item `index` of a parts row, or 0 when that item is false.
bool add_size(PyObject* info, const char* key, PyObject* row, Py_ssize_t index) {
    vs::Ref value = item(row, index);
    if (!value) return false;
    int present = truth(value.get());
    if (present < 0) return false;
    if (!present) value = vs::Ref::steal(PyLong_FromLong(0));
    return value && PyDict_SetItemString(info, key, value.get()) == 0;
}

// Combines three queries: count(), the schema from get_table_schema and the parts sizes. The
// result always has table_name, row_count, columns (the schema's keys as a list) and column_types;
// the three byte keys are added only when the parts result and its first row are true.
PyObject* get_table_info(vs::Function* self, vs::Args a) {
    PyObject *client = a[0], *table_name = a[1];
    if (!vs::expect_str(table_name, "table_name")) return nullptr;

    vs::Ref count_sql = statement("SELECT count() FROM ", table_name);
    if (!count_sql) return nullptr;
    vs::Ref count_result = execute(client, count_sql.get());
    if (!count_result) return nullptr;
    vs::Ref row_count;
    // An empty count result gives a row_count of 0; otherwise the first item of the first row is
    // used.
    int has_count = truth(count_result.get());
    if (has_count < 0) return nullptr;
    if (has_count) {
        vs::Ref first = item(count_result.get(), 0);
        if (!first) return nullptr;
        row_count = item(first.get(), 0);
    } else {
        row_count = vs::Ref::steal(PyLong_FromLong(0));
    }
    if (!row_count) return nullptr;

    // get_table_schema is fetched from the module namespace at call time, so whatever is assigned
    // there is called, with (client, table_name).
    vs::Ref schema_fn = vs::lookup(self->module, VS_ID("get_table_schema"));
    if (!schema_fn) return nullptr;
    PyObject* schema_args[] = {client, table_name};
    vs::Ref schema = vs::Ref::steal(PyObject_Vectorcall(schema_fn.get(), schema_args, 2, nullptr));
    if (!schema) return nullptr;

    vs::Ref size_sql = parts_query(table_name);
    if (!size_sql) return nullptr;
    vs::Ref size_result = execute(client, size_sql.get());
    if (!size_result) return nullptr;

    // keys() is called as a method, so the schema need only have a keys() whose result list()
    // accepts.
    vs::Ref keys = vs::Ref::steal(PyObject_CallMethodNoArgs(schema.get(), VS_ID("keys")));
    if (!keys) return nullptr;
    vs::Ref columns = vs::Ref::steal(PySequence_List(keys.get()));
    vs::Ref info = vs::Ref::steal(PyDict_New());
    // schema itself, not a copy, is stored as column_types.
    if (!columns || !info || PyDict_SetItemString(info.get(), "table_name", table_name) < 0 ||
        PyDict_SetItemString(info.get(), "row_count", row_count.get()) < 0 ||
        PyDict_SetItemString(info.get(), "columns", columns.get()) < 0 ||
        PyDict_SetItemString(info.get(), "column_types", schema.get()) < 0)
        return nullptr;

    int has_sizes = truth(size_result.get());
    if (has_sizes < 0) return nullptr;
    if (has_sizes) {
        vs::Ref row = item(size_result.get(), 0);
        if (!row) return nullptr;
        int row_true = truth(row.get());
        if (row_true < 0) return nullptr;
        // Items 1 to 3 follow the SELECT order; item 0, the summed rows, is not used, since
        // row_count comes from count().
        if (row_true && (!add_size(info.get(), "total_bytes", row.get(), 1) ||
                         !add_size(info.get(), "compressed_bytes", row.get(), 2) ||
                         !add_size(info.get(), "uncompressed_bytes", row.get(), 3)))
            return nullptr;
    }
    return info.release();
}

}  // namespace

// Parameters are listed in the order the implementation reads a[0], a[1] and so on.
const vs::Spec kGetTableSchema{
    .name = "get_table_schema",
    .doc = kGetTableSchemaDoc,
    .params = {{"client"}, {"table_name", "str"}},
    .returns = "Dict[str, str]",
    .impl = get_table_schema,
};

const vs::Spec kOptimizeTable{
    .name = "optimize_table",
    .doc = kOptimizeTableDoc,
    .params = {{"client"}, {"table_name", "str"}, {"partition", "Optional[str]"}, {"final", "bool"}},
    .impl = optimize_table,
};

const vs::Spec kTruncateTable{
    .name = "truncate_table",
    .doc = kTruncateTableDoc,
    .params = {{"client"}, {"table_name", "str"}},
    .impl = truncate_table,
};

const vs::Spec kDropTable{
    .name = "drop_table",
    .doc = kDropTableDoc,
    .params = {{"client"}, {"table_name", "str"}, {"if_exists", "bool"}},
    .impl = drop_table,
};

const vs::Spec kGetTableInfo{
    .name = "get_table_info",
    .doc = kGetTableInfoDoc,
    .params = {{"client"}, {"table_name", "str"}},
    .returns = "Dict[str, Any]",
    .impl = get_table_info,
};

}  // namespace joinery
