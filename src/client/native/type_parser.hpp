// The reading of a type text, shared by the families: the generic parser calls a family's parse for
// the arguments that follow its name, and the family uses these pieces to read them.
#pragma once
#include "types.hpp"

namespace native {

class TypeParser {
public:
    TypeParser(std::string_view text, Classes& classes);

    // The whole text as one type; nullptr with an exception set.
    std::unique_ptr<Type> parse_all();

    // One type at the position (an argument of the type being parsed).
    std::unique_ptr<Type> parse();
    // One type at the position, appended to t's children.
    bool child(Type& t);
    // "(T1, T2, ...)" into t's children, each optionally preceded by an element name (a named
    // Tuple); the names go to t.names when `keep_names` (an unnamed element gets its index).
    bool children(Type& t, bool keep_names);

    bool eat(char c);
    bool peek(char c);
    bool number(int64_t& out);
    // A single-quoted literal with backslash escapes, as the server writes enum names and zones.
    bool quoted(std::string& out);
    // A name, or a backquoted one.
    std::string_view ident();
    // Skips a balanced "(...)" (for a type that is refused, or arguments that do not matter).
    void skip_args();
    // Skips one argument up to the next ',' or ')' at this level.
    void skip_argument();

    // ValueError: the text is malformed (unless an exception is set already).
    bool malformed();
    // TypeError naming the type that starts at `start` and ends at the position.
    bool unsupported(size_t start, const char* why = nullptr);
    // The type text from `start` to the position.
    TypeText text_from(size_t start) const;
    size_t position() const { return pos_; }
    // Where the name of the type whose arguments are being read starts.
    size_t type_start() const { return type_start_; }
    Classes& classes() { return classes_; }
    const char* whole() const { return whole_->c_str(); }

private:
    void skip_spaces();
    void lend_classes(Type& t);

    Classes& classes_;
    std::shared_ptr<const std::string> whole_;  // the one copy of the text that every node refers to
    std::string_view s_;
    size_t pos_ = 0;
    int depth_ = 0;  // of the type being parsed: 1 for the outermost
    size_t type_start_ = 0;
};

// Fills t with the type that `text` stands for, keeping t's own text: how an alias family (Point,
// Ring, SimpleAggregateFunction...) becomes the type whose data it sends.
bool become(Type& t, std::string_view text, Classes& classes);
bool become(Type& t, std::unique_ptr<Type> other);

}  // namespace native
