/*
 * Returns true when the statement's first keyword, after blanks, comments and opening parentheses,
 * is SELECT, WITH, SHOW, DESCRIBE, DESC, EXISTS or EXPLAIN, and false otherwise.
 */
#include "statement_kind.hpp"

#include <cctype>

namespace client {
namespace {

// Past blanks, "-- ..." and "# ..." line comments, "/* ... */" block comments (which nest in
// ClickHouse) and opening parentheses.
size_t skip_preamble(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        // Skipping '(' lets "(SELECT 1)" be judged by its SELECT.
        if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
            ++i;
        } else if (c == '#' || s.substr(i, 2) == "--") {
            const size_t end = s.find('\n', i);
            i = end == std::string_view::npos ? s.size() : end + 1;
        } else if (s.substr(i, 2) == "/*") {
            // Depth counts nested openers, and an unclosed comment consumes the rest of the text.
            int depth = 0;
            while (i < s.size()) {
                if (s.substr(i, 2) == "/*") {
                    ++depth;
                    i += 2;
                } else if (s.substr(i, 2) == "*/") {
                    i += 2;
                    if (--depth == 0) break;
                } else {
                    ++i;
                }
            }
        } else {
            break;
        }
    }
    return i;
}

}  // namespace

bool cannot_change_data(std::string_view sql) {
    const size_t start = skip_preamble(sql);
    size_t end = start;
    while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
    std::string_view word = sql.substr(start, end - start);
    // DESCRIBE, the longest keyword, has 8 letters, so anything longer cannot match and would not
    // fit in upper.
    if (word.size() > 8) return false;
    char upper[8];
    for (size_t i = 0; i < word.size(); ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[i])));
    word = std::string_view(upper, word.size());
    for (std::string_view reader : {"SELECT", "WITH", "SHOW", "DESCRIBE", "DESC", "EXISTS", "EXPLAIN"})
        if (word == reader) return true;
    return false;
}

}  // namespace client
