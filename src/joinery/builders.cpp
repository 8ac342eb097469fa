// The DDL builders: pure functions from plain values to one statement text.
#include "builders.hpp"

#include "docstrings.hpp"
#include "sql_text.hpp"

namespace joinery {
namespace {

// Writes "<k1><sep><v1><joiner><k2><sep><v2>..." for a dict, in its order. The items are copied
// first because taking a value's text form may run Python code that changes the dict.
bool write_pairs(vs::Text& out, PyObject* dict, const char* prefix, const char* sep, const char* joiner) {
    // PyDict_Items returns a new list of (key, value) tuples. That snapshot is what makes the loop
    // immune to changes to the dict.
    vs::Ref items = vs::Ref::steal(PyDict_Items(dict));
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        vs::Ref key = text_form(PyTuple_GET_ITEM(pair, 0));
        if (!key) return false;
        vs::Ref value = text_form(PyTuple_GET_ITEM(pair, 1));
        if (!value) return false;
        // The joiner goes before every pair but the first. For example, columns {"id": "UInt64",
        // "name": "String"} with prefix "    ", sep " " and joiner ",\n" give "    id UInt64,\n
        // name String". An empty dict writes nothing.
        if ((i && !out.ascii(joiner)) || !out.ascii(prefix) || !out.str(key.get()) || !out.ascii(sep) ||
            !out.str(value.get()))
            return false;
    }
    return true;
}

// Writes a new line, the keyword, then key_text's rendering of spec in parentheses, e.g. "\nORDER
// BY (...)". It fails without output if key_text does.
bool write_key_line(vs::Text& out, const char* keyword, PyObject* spec) {
    vs::Ref key = key_text(spec);
    return key && out.ascii("\n") && out.ascii(keyword) && out.ascii(" (") && out.str(key.get()) && out.ascii(")");
}

// The a[] indices follow the order of kCreateTableInitializer.params.
PyObject* create_table_initializer(vs::Function*, vs::Args a) {
    PyObject *table_name = a[0], *columns = a[1], *engine = a[2], *order_by = a[3], *partition_by = a[4],
             *primary_key = a[5], *ttl = a[6], *settings = a[7], *if_not_exists = a[8], *comment = a[9];
    // order_by, primary_key and if_not_exists are not type-checked here; they are judged only by
    // truth.
    if (!vs::expect_str(table_name, "table_name") || !vs::expect_dict(columns, "columns") ||
        !vs::expect_str(engine, "engine") || !vs::expect_str_or_none(partition_by, "partition_by") ||
        !vs::expect_str_or_none(ttl, "ttl") || !vs::expect_dict_or_none(settings, "settings") ||
        !vs::expect_str_or_none(comment, "comment"))
        return nullptr;

    int has_order = truth(order_by);
    if (has_order < 0) return nullptr;
    if (!has_order) {
        vs::Ref marker = vs::Ref::steal(PyUnicode_FromString("MergeTree"));
        if (!marker) return nullptr;
        // The test is a substring match, so any engine text containing "MergeTree", such as
        // "ReplacingMergeTree(ver)", needs a true order_by. Other engines may leave it out.
        int merge_tree = PySequence_Contains(engine, marker.get());
        if (merge_tree < 0) return nullptr;
        if (merge_tree) {
            PyErr_SetString(PyExc_ValueError, "order_by is required for MergeTree engines");
            return nullptr;
        }
    }

    vs::Text out;
    int guard = truth(if_not_exists);
    if (guard < 0) return nullptr;
    // The columns go one per line inside parentheses, then ENGINE, giving "CREATE TABLE t\n(\n
    // id UInt64\n)\nENGINE = Log".
    if (!out.ascii(guard ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ") || !out.str(table_name) ||
        !out.ascii("\n(\n") || !write_pairs(out, columns, "    ", " ", ",\n") || !out.ascii("\n)\nENGINE = ") ||
        !out.str(engine))
        return nullptr;
    // None and "" both leave the clause out. The same holds for the TTL, SETTINGS and COMMENT
    // clauses below.
    if (partition_by != Py_None && PyUnicode_GET_LENGTH(partition_by) &&
        (!out.ascii("\nPARTITION BY ") || !out.str(partition_by)))
        return nullptr;
    // The clauses always come in this order: PARTITION BY, PRIMARY KEY, ORDER BY, TTL, SETTINGS,
    // COMMENT.
    int has_primary = truth(primary_key);
    if (has_primary < 0 || (has_primary && !write_key_line(out, "PRIMARY KEY", primary_key))) return nullptr;
    if (has_order && !write_key_line(out, "ORDER BY", order_by)) return nullptr;
    if (ttl != Py_None && PyUnicode_GET_LENGTH(ttl) && (!out.ascii("\nTTL ") || !out.str(ttl))) return nullptr;
    // Settings are written as "name = value" joined by ", ", e.g. "SETTINGS index_granularity =
    // 8192".
    if (settings != Py_None && PyDict_GET_SIZE(settings) &&
        (!out.ascii("\nSETTINGS ") || !write_pairs(out, settings, "", " = ", ", ")))
        return nullptr;
    // Only the comment is wrapped in quotes, through write_literal_body. The other texts go into
    // the statement as given.
    if (comment != Py_None && PyUnicode_GET_LENGTH(comment) &&
        (!out.ascii("\nCOMMENT '") || !write_literal_body(out, comment) || !out.ascii("'")))
        return nullptr;
    return out.finish().release();
}

PyObject* create_materialized_view_sql(vs::Function*, vs::Args a) {
    PyObject *view_name = a[0], *target_table = a[1], *select_query = a[2], *engine = a[3], *populate = a[4],
             *if_not_exists = a[5];
    if (!vs::expect_str(view_name, "view_name") || !vs::expect_str(target_table, "target_table") ||
        !vs::expect_str(select_query, "select_query") || !vs::expect_str_or_none(engine, "engine"))
        return nullptr;
    vs::Text out;
    int guard = truth(if_not_exists);
    if (guard < 0) return nullptr;
    if (!out.ascii(guard ? "CREATE MATERIALIZED VIEW IF NOT EXISTS " : "CREATE MATERIALIZED VIEW ") ||
        !out.str(view_name))
        return nullptr;
    // A non-empty engine wins: target_table is then not written at all, giving "ENGINE = ..."
    // instead of "TO target".
    bool own_engine = engine != Py_None && PyUnicode_GET_LENGTH(engine);
    if (!out.ascii(own_engine ? "\nENGINE = " : "\nTO ") || !out.str(own_engine ? engine : target_table))
        return nullptr;
    int pop = truth(populate);
    if (pop < 0 || (pop && !out.ascii("\nPOPULATE"))) return nullptr;
    // The select query always comes last, after AS on its own line.
    if (!out.ascii("\nAS\n") || !out.str(select_query)) return nullptr;
    return out.finish().release();
}

PyObject* create_projection_sql(vs::Function*, vs::Args a) {
    PyObject *table_name = a[0], *projection_name = a[1], *select_query = a[2], *order_by = a[3];
    if (!vs::expect_str(table_name, "table_name") || !vs::expect_str(projection_name, "projection_name") ||
        !vs::expect_str(select_query, "select_query"))
        return nullptr;
    vs::Text out;
    // IF NOT EXISTS is always written. The select query opens the parentheses, and the optional
    // ORDER BY line comes before they close.
    if (!out.ascii("ALTER TABLE ") || !out.str(table_name) || !out.ascii("\nADD PROJECTION IF NOT EXISTS ") ||
        !out.str(projection_name) || !out.ascii("\n(") || !out.str(select_query))
        return nullptr;
    int has_order = truth(order_by);
    if (has_order < 0 || (has_order && !write_key_line(out, "ORDER BY", order_by))) return nullptr;
    if (!out.ascii("\n)")) return nullptr;
    return out.finish().release();
}

}  // namespace

// Each params list must keep the order that its impl reads from a[].
const vs::Spec kCreateTableInitializer{
    .name = "create_table_initializer",
    .doc = kCreateTableDoc,
    .params = {{"table_name", "str"},
               {"columns", "Dict[str, str]"},
               {"engine", "str"},
               {"order_by", "Union[str, List[str]]"},
               {"partition_by", "Optional[str]"},
               {"primary_key", "Optional[Union[str, List[str]]]"},
               {"ttl", "Optional[str]"},
               {"settings", "Optional[Dict[str, Any]]"},
               {"if_not_exists", "bool"},
               {"comment", "Optional[str]"}},
    .returns = "str",
    .impl = create_table_initializer,
};

const vs::Spec kCreateMaterializedViewSql{
    .name = "create_materialized_view_sql",
    .doc = kCreateViewDoc,
    .params = {{"view_name", "str"},
               {"target_table", "str"},
               {"select_query", "str"},
               {"engine", "Optional[str]"},
               {"populate", "bool"},
               {"if_not_exists", "bool"}},
    .returns = "str",
    .impl = create_materialized_view_sql,
};

const vs::Spec kCreateProjectionSql{
    .name = "create_projection_sql",
    .doc = kCreateProjectionDoc,
    .params = {{"table_name", "str"},
               {"projection_name", "str"},
               {"select_query", "str"},
               {"order_by", "Optional[Union[str, List[str]]]"}},
    .returns = "str",
    .impl = create_projection_sql,
};

}  // namespace joinery
