/*
 * Turns a type text into a Type tree by recursive descent. parse() reads a name, looks its family
 * up with find_family and hands what follows to the family's parse hook, which reads its arguments
 * with eat, peek, number, quoted and children. parse_all then requires the whole text to be used
 * and sets the classes pointer on every node. Every node's text is a range of the one shared copy
 * the parser holds. become() copies another parsed tree into a node while keeping the node's own
 * text.
 */
#include "type_parser.hpp"

#include "columns/strings.hpp"

#include <cctype>
#include <charconv>

namespace native {
namespace {

// Counts the levels of the type being parsed for as long as it lives.
class Level {
public:
    // Raising the depth on construction and lowering it on destruction restores depth_ on every
    // return path of parse().
    explicit Level(int& depth) : depth_(depth) { ++depth_; }
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

private:
    int& depth_;
};

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A type with no children counts as atomic.
bool children_atomic(const Type& t) {
    for (const auto& child : t.children)
        if (!child->atomic) return false;
    return true;
}

}  // namespace

TypeParser::TypeParser(std::string_view text, Classes& classes)
    : classes_(classes), whole_(std::make_shared<const std::string>(text)), s_(*whole_) {}

std::unique_ptr<Type> TypeParser::parse_all() {
    auto t = parse();
    if (!t) return nullptr;
    skip_spaces();
    // Text left after one complete type, as in "UInt8 x", makes the whole text malformed.
    if (pos_ != s_.size()) {
        malformed();
        return nullptr;
    }
    lend_classes(*t);
    return t;
}

// Every node reaches the classes its values are made of (the nesting is bounded by kMaxTypeDepth).
void TypeParser::lend_classes(Type& t) {
    t.classes = &classes_;
    for (auto& child : t.children) lend_classes(*child);
}

bool TypeParser::malformed() {
    // An exception already set, such as the depth error or a child's TypeError, is kept because it
    // is more specific.
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "malformed ClickHouse type text: %.200s", whole_->c_str());
    return false;
}

bool TypeParser::unsupported(size_t start, const char* why) {
    // The name runs only up to the current position, so callers first move past the arguments they
    // want it to show.
    const std::string name(s_.substr(start, pos_ - start));
    if (why)
        PyErr_Format(PyExc_TypeError, "unsupported ClickHouse type: %s (%s)", name.c_str(), why);
    else
        PyErr_Format(PyExc_TypeError, "unsupported ClickHouse type: %s", name.c_str());
    return false;
}

TypeText TypeParser::text_from(size_t start) const { return TypeText(whole_, start, pos_); }

void TypeParser::skip_spaces() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
}

bool TypeParser::peek(char c) {
    skip_spaces();
    return pos_ < s_.size() && s_[pos_] == c;
}

bool TypeParser::eat(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
}

std::string_view TypeParser::ident() {
    skip_spaces();
    // A backslash skips the character after it, and the escapes stay as written in the returned
    // view. An unterminated name returns an empty view.
    if (pos_ < s_.size() && s_[pos_] == '`') {  // a quoted element name of a named Tuple
        size_t start = ++pos_;
        while (pos_ < s_.size() && s_[pos_] != '`') pos_ += (s_[pos_] == '\\') ? 2 : 1;
        if (pos_ >= s_.size()) return {};
        return s_.substr(start, pos_++ - start);
    }
    // Gives an empty view when the position holds no name character.
    size_t start = pos_;
    while (pos_ < s_.size() && ident_char(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
}

bool TypeParser::number(int64_t& out) {
    skip_spaces();
    const char* b = s_.data() + pos_;
    const char* e = s_.data() + s_.size();
    // from_chars does not accept a leading '+', so it is skipped here. On failure pos_ does not
    // move.
    if (b < e && *b == '+') ++b;
    auto r = std::from_chars(b, e, out);
    if (r.ec != std::errc()) return false;
    pos_ = static_cast<size_t>(r.ptr - s_.data());
    return true;
}

bool TypeParser::quoted(std::string& out) {
    skip_spaces();
    // read_quoted returns the number of bytes it used, and 0 when there is no valid literal.
    size_t used = read_quoted(s_.substr(pos_), out);
    if (!used) return false;
    pos_ += used;
    return true;
}

// When there is no '(', nothing is consumed. A missing ')' is not reported.
void TypeParser::skip_args() {
    if (!peek('(')) return;
    ++pos_;
    for (;;) {
        skip_argument();
        if (!eat(',')) break;
    }
    eat(')');
}

// Stops before a ',' or ')' at its own level and does not consume it. Quotes are tracked so that a
// comma inside an enum name such as 'a,b' does not end the argument.
void TypeParser::skip_argument() {
    int depth = 0;
    bool in_quote = false;
    for (; pos_ < s_.size(); ++pos_) {
        char c = s_[pos_];
        if (in_quote) {
            if (c == '\\') ++pos_;
            else if (c == '\'') in_quote = false;
        } else if (c == '\'') {
            in_quote = true;
        } else if (c == '(') {
            ++depth;
        } else if ((c == ')' || c == ',') && depth == 0) {
            return;
        } else if (c == ')') {
            --depth;
        }
    }
}

bool TypeParser::child(Type& t) {
    auto c = parse();
    if (!c) return false;
    t.children.push_back(std::move(c));
    return true;
}

bool TypeParser::children(Type& t, bool keep_names) {
    if (!eat('(')) return malformed();
    do {
        // Tuple(a UInt8, b String): a name, then a type.
        size_t save = pos_;
        // "a UInt8" gives the ident "a", and the name character 'U' that follows makes it a name.
        // "UInt8, String" or "Nullable(String)" is followed by ',' or '(', so the position rewinds
        // and the ident is read again as a type.
        std::string_view first = ident();
        skip_spaces();
        std::string name;
        if (!first.empty() && pos_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
            name = first;
        else
            pos_ = save;
        if (!child(t)) return malformed();
        if (keep_names) {
            // The index counts from 1, since the child has already been appended.
            if (name.empty()) name = std::to_string(t.children.size());
            vs::Ref text = vs::Ref::steal(
                PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape"));
            if (!text) return false;
            t.names.push_back(std::move(text));
        }
    } while (eat(','));
    return eat(')') || malformed();
}

std::unique_ptr<Type> TypeParser::parse() {
    // The depth is counted before the check, so the outermost type is level 1 and level
    // kMaxTypeDepth+1 is refused.
    Level level(depth_);
    if (depth_ > kMaxTypeDepth) {
        PyErr_Format(PyExc_ValueError, "ClickHouse type nests too deeply (more than %d levels): %.200s...",
                     kMaxTypeDepth, whole_->c_str());
        return nullptr;
    }
    skip_spaces();
    size_t start = pos_;
    std::string_view name = ident();
    if (name.empty()) {
        malformed();
        return nullptr;
    }
    const FamilyName* known = find_family(name);
    if (!known) {
        // Skipping the arguments first lets the TypeError show them, as in "Foo(1, 2)".
        skip_args();
        unsupported(start);
        return nullptr;
    }
    auto t = std::make_unique<Type>();
    // A family's parse reads this before it parses any children, because nested calls overwrite
    // it.
    type_start_ = start;
    t->family = known->family;
    t->width = known->width;
    t->is_signed = known->is_signed;
    if (t->family->parse) {
        if (!t->family->parse(*this, *t)) {
            // A family's parse may fail without setting an exception.
            if (!PyErr_Occurred()) malformed();
            return nullptr;
        }
    } else if (peek('(')) {
        malformed();
        return nullptr;
    }
    // Set after the family's parse, so the text covers the arguments.
    t->text = text_from(start);
    // An alias family has become another one; the rest follows what it became.
    if (t->family->put && !t->fixed) t->fixed = t->width;
    // This comes after the children are parsed, because kChildren depends on them.
    switch (t->family->atomic) {
        case Atomic::kYes: t->atomic = true; break;
        case Atomic::kNo: t->atomic = false; break;
        case Atomic::kChildren: t->atomic = children_atomic(*t); break;
    }
    return t;
}

// The node's text, classes, binary_types, announced and prefix_at are kept. A null other means its
// parse failed with an exception set.
bool become(Type& t, std::unique_ptr<Type> other) {
    if (!other) return false;
    t.family = other->family;
    t.fixed = other->fixed;
    t.width = other->width;
    t.is_signed = other->is_signed;
    t.atomic = other->atomic;
    t.precision = other->precision;
    t.scale = other->scale;
    t.zone = std::move(other->zone);
    t.items = std::move(other->items);
    t.names = std::move(other->names);
    t.children = std::move(other->children);
    return true;
}

void mark_binary_types(Type& t) {
    t.binary_types = true;
    for (auto& child : t.children) mark_binary_types(*child);
}

// The tree parsed from text has its classes set by parse_all before its members move into t.
bool become(Type& t, std::string_view text, Classes& classes) { return become(t, parse_type(text, classes)); }

// The parser is temporary, but its nodes keep the shared text alive.
std::unique_ptr<Type> parse_type(std::string_view text, Classes& classes) { return TypeParser(text, classes).parse_all(); }

}  // namespace native
