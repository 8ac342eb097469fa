// The data of ClickHouseClient.insert, sent as it is encoded: all at once when the rows fit in one
// block, or else block by block in a chunked body, so memory stays about one block whatever the rows'
// number.
#pragma once
#include "busy.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace client {

// Encodes `rows` for the given columns and sends them with `statement` (INSERT ... FORMAT Native).
// Rows that fit in the first block go out only once they are all encoded: a bad value sends nothing.
// Longer inputs go out a block at a time; a bad value then abandons the request (the body is cut
// short, so the server does not take it as whole) and the error says how many rows were sent before.
// false with an exception set.
// `url_params`: settings and the query id, in URL form.
bool insert_rows(Client* c, Busy& busy, const std::string& statement, PyObject* rows,
                 const std::vector<std::string>& names, const std::vector<std::string>& types,
                 std::string_view url_params);

}  // namespace client
