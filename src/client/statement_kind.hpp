// Which statements cannot change data, and so may safely be sent twice.
#pragma once
#include <string_view>

namespace client {

// True for statements that only read (SELECT, WITH ... SELECT, SHOW, DESCRIBE, DESC, EXISTS, EXPLAIN),
// judged by the first keyword after blanks, comments and opening parentheses. Anything else (INSERT,
// ALTER, OPTIMIZE, CREATE, an unknown word) may change data.
bool cannot_change_data(std::string_view sql);

}  // namespace client
