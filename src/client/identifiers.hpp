// Table and column names written into statements as quoted identifiers, so that a name can never
// change a statement's structure.
#pragma once
#include <support.hpp>

#include <string>

namespace client {

// "table" or "database.table"; each part may also come already quoted with backticks or double
// quotes. Appends `db`.`table`; false with ValueError/TypeError set.
bool append_table(std::string& out, PyObject* table);

// One column name, taken as it is (dots included, as nested columns have them).
bool append_column(std::string& out, PyObject* column);

}  // namespace client
