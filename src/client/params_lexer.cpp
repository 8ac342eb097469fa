#include "params_lexer.hpp"

namespace client {
namespace {

constexpr size_t kToEnd = std::string_view::npos;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The server's word characters (ASCII letters, digits, '_'); bytes of other scripts end a word.
bool is_word(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace

const char* place_name(Place place) {
    switch (place) {
        case Place::string_literal: return "a string literal";
        case Place::quoted_identifier: return "a quoted identifier";
        case Place::comment: return "a comment";
        case Place::code: break;
    }
    return "the statement";
}

void PlaceholderLexer::read_to(size_t to) {
    for (; pos_ < to; ++pos_) {
        flat_.step(sql_, pos_);
        nested_.step(sql_, pos_);
    }
}

void PlaceholderLexer::percent() {
    flat_.step(sql_, pos_);
    nested_.step(sql_, pos_);
    pos_ += 2;
}

Place PlaceholderLexer::place() const {
    const Place nested = nested_.place();
    return nested != Place::code ? nested : flat_.place();
}

void PlaceholderLexer::literal(std::string_view text, size_t length) {
    flat_.after_literal(text);
    nested_.after_literal(text);
    pos_ += length;
}

void PlaceholderLexer::Reading::step(std::string_view sql, size_t at) {
    const unsigned char c = static_cast<unsigned char>(sql[at]);
    State before = state;
    switch (state) {
        case State::quoted:
            // The server's rule for all three quotes: a backslash takes the next byte as it is, and a
            // doubled quote is one quote inside the text.
            if (c == '\\') state = State::escaped;
            else if (c == quote) state = State::maybe_closed;
            return;
        case State::escaped:
            state = State::quoted;
            return;
        case State::maybe_closed:
            if (c == quote) {
                state = State::quoted;
                return;
            }
            before = State::code;
            break;
        case State::line_comment:
            if (c == '\n') state = State::code;
            return;
        case State::block_comment:
            if (c == '*') state = State::block_star;
            else if (c == '/') state = State::block_slash;
            return;
        case State::block_star:
            if (c == '/') state = --depth ? State::block_comment : State::code;
            else if (c != '*') state = State::block_comment;
            return;
        case State::block_slash:
            if (c == '*') {
                if (nests) {
                    ++depth;
                    state = State::block_comment;
                } else {
                    state = State::block_star;
                }
            } else if (c != '/') {
                state = State::block_comment;
            }
            return;
        case State::span:
            if (at + 1 == span_end) state = State::code;
            return;
        case State::dollar:
            if (is_word(c)) return;
            if (c == '$') {
                // A heredoc, $tag$...$tag$, ends at the next copy of its tag. With none ahead, a value
                // could supply one, so the rest of the statement counts as inside.
                const std::string_view tag = sql.substr(tag_begin, at + 1 - tag_begin);
                const size_t close = sql.find(tag, at + 1);
                span_end = close == kToEnd ? kToEnd : close + tag.size();
                span_place = Place::string_literal;
                state = State::span;
                return;
            }
            // No tag after all: a lone '$', or a bare word that starts with one.
            before = at > tag_begin + 1 ? State::word : State::code;
            break;
        case State::dash:
            if (c == '-') {
                state = State::line_comment;
                return;
            }
            before = State::code;
            break;
        case State::slash:
            if (c == '/') {
                state = State::line_comment;
            } else if (c == '*') {
                state = State::block_comment;
                depth = 1;
            } else {
                before = State::code;
                break;
            }
            return;
        case State::code:
        case State::word:
        case State::number:
            break;
    }
    token_start(sql, at, before);
}

// The byte at `at` comes between tokens, or continues the bare word or number `before` was reading.
void PlaceholderLexer::Reading::token_start(std::string_view sql, size_t at, State before) {
    const unsigned char c = static_cast<unsigned char>(sql[at]);
    if (is_word(c)) {
        state = before == State::word || before == State::number ? before : is_digit(c) ? State::number : State::word;
        return;
    }
    switch (c) {
        case '\'':
        case '"':
        case '`':
            state = State::quoted;
            quote = c;
            return;
        case '-':
            state = State::dash;
            return;
        case '/':
            state = State::slash;
            return;
        case '#':
            // Current servers end the line at "# " and "#!"; any other '#' is a syntax error there
            // and on 18.16, so taking every '#' as a comment costs nothing.
            state = State::line_comment;
            return;
        case '$':
            if (before == State::word) {
                state = State::word;
                return;
            }
            state = State::dollar;
            tag_begin = at;
            return;
        case 0xE2:
            // ‘…’ is a string and “…” an identifier on current servers, with no escapes.
            if (sql.size() - at >= 3 && static_cast<unsigned char>(sql[at + 1]) == 0x80 &&
                (static_cast<unsigned char>(sql[at + 2]) == 0x98 || static_cast<unsigned char>(sql[at + 2]) == 0x9C)) {
                const bool single = static_cast<unsigned char>(sql[at + 2]) == 0x98;
                const size_t close = sql.find(single ? "\xE2\x80\x99" : "\xE2\x80\x9D", at + 3);
                span_end = close == kToEnd ? kToEnd : close + 3;
                span_place = single ? Place::string_literal : Place::quoted_identifier;
                state = State::span;
                return;
            }
            break;
        default:
            break;
    }
    state = State::code;
}

// A literal never leaves an open quote or comment behind; what matters after it is whether its last
// characters make a bare word (NULL, inf), which a following '$' would continue, or a number.
void PlaceholderLexer::Reading::after_literal(std::string_view text) {
    State before = state == State::word || state == State::number ? state : State::code;
    size_t run = text.size();
    while (run > 0 && is_word(static_cast<unsigned char>(text[run - 1]))) --run;
    if (run == text.size()) state = State::code;
    else if (run == 0 && before != State::code) state = before;
    else state = is_digit(static_cast<unsigned char>(text[run])) ? State::number : State::word;
}

Place PlaceholderLexer::Reading::place() const {
    switch (state) {
        case State::quoted:
        case State::escaped:
            return quote == '\'' ? Place::string_literal : Place::quoted_identifier;
        case State::line_comment:
        case State::block_comment:
        case State::block_star:
        case State::block_slash:
            return Place::comment;
        case State::dollar:
            // The placeholder's value could end up inside a $tag$.
            return Place::string_literal;
        case State::span:
            return span_place;
        default:
            return Place::code;
    }
}

}  // namespace client
