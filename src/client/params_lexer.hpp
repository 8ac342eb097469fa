// Where the server's lexer stands at each point of a statement with %(name)s placeholders. A value
// can only stand where the lexer is between tokens: inside a string literal, a quoted identifier or
// a comment its literal would be read as more of that text, and a crafted value could end the text
// and go on as SQL of its own.
#pragma once
#include <cstddef>
#include <string_view>

namespace client {

enum class Place { code, string_literal, quoted_identifier, comment };

// "a string literal", "a comment", ...
const char* place_name(Place place);

// Follows the statement's own text in one pass, from the start, skipping what the placeholders
// stand for. Two readings run side by side because servers disagree on `/* */`: 18.16 ends a comment
// at the first `*/`, current servers let comments nest. A place counts as code only when both
// readings agree that it is; whatever one of them sees inside text wins. What only current servers
// know (`#` comments, heredocs, Unicode quotes) is in both readings: on 18.16 it is a syntax error,
// so reading it their way cannot let a statement through that 18.16 would run differently.
class PlaceholderLexer {
public:
    explicit PlaceholderLexer(std::string_view sql) : sql_(sql) {}

    // Reads the statement's own text up to `to` (exclusive).
    void read_to(size_t to);
    // `%%` at the current position: one percent sign in the text sent.
    void percent();
    // Where a value put at the current position would stand.
    Place place() const;
    // The literal `text` stands at the current position, in place of the next `length` bytes.
    void literal(std::string_view text, size_t length);

private:
    enum class State : unsigned char {
        code,    // between tokens
        word,    // in a bare word, which current servers continue through '$'
        number,  // in a number, where a '$' starts the next token
        dash,    // after '-': "--" opens a comment
        slash,   // after '/': "//" and "/*" open comments
        quoted,  // in '...', "..." or `...`
        escaped,       // after a backslash there
        maybe_closed,  // after its quote, which a second one would turn into a quote inside the text
        line_comment,
        block_comment,
        block_star,   // after '*' in a block comment
        block_slash,  // after '/' in a block comment
        dollar,       // reading what may be the $tag$ of a heredoc
        span,         // in a heredoc or a Unicode-quoted text, whose end was found ahead
    };

    struct Reading {
        bool nests;
        State state = State::code;
        unsigned char quote = 0;
        Place span_place = Place::string_literal;
        size_t depth = 0;       // of nested block comments
        size_t tag_begin = 0;   // the '$' that opened a heredoc tag
        size_t span_end = 0;    // end of a span (npos: the rest of the statement)

        void step(std::string_view sql, size_t at);
        void token_start(std::string_view sql, size_t at, State before);
        void after_literal(std::string_view text);
        Place place() const;
    };

    std::string_view sql_;
    size_t pos_ = 0;
    Reading flat_{false};
    Reading nested_{true};
};

}  // namespace client
