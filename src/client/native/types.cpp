#include "types.hpp"

#include "python_types.hpp"

#include <cctype>
#include <charconv>

namespace native {
namespace {

class Parser {
public:
    Parser(std::string_view text, Classes& classes)
        : classes_(classes), whole_(std::make_shared<const std::string>(text)), s_(*whole_) {}

    std::unique_ptr<Type> parse_all() {
        auto t = parse();
        if (!t) return nullptr;
        skip_spaces();
        if (pos_ != s_.size()) return malformed();
        lend_classes(*t);
        return t;
    }

private:
    // Every node reaches the classes its values are made of (the nesting is bounded by kMaxTypeDepth).
    void lend_classes(Type& t) {
        t.classes = &classes_;
        for (auto& child : t.children) lend_classes(*child);
    }

    Classes& classes_;
    std::shared_ptr<const std::string> whole_;  // the one copy of the text that every node refers to
    std::string_view s_;
    size_t pos_ = 0;
    int depth_ = 0;  // of the type being parsed: 1 for the outermost

    // Counts the levels of the type being parsed for as long as it lives.
    class Level {
    public:
        explicit Level(int& depth) : depth_(depth) { ++depth_; }
        ~Level() { --depth_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;

    private:
        int& depth_;
    };

    std::nullptr_t malformed() {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "malformed ClickHouse type text: %.200s", whole_->c_str());
        return nullptr;
    }

    std::nullptr_t too_deep() {
        PyErr_Format(PyExc_ValueError, "ClickHouse type nests too deeply (more than %d levels): %.200s...",
                     kMaxTypeDepth, whole_->c_str());
        return nullptr;
    }

    void skip_spaces() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    bool peek(char c) {
        skip_spaces();
        return pos_ < s_.size() && s_[pos_] == c;
    }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    static bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

    std::string_view ident() {
        skip_spaces();
        if (pos_ < s_.size() && s_[pos_] == '`') {  // a quoted element name of a named Tuple
            size_t start = ++pos_;
            while (pos_ < s_.size() && s_[pos_] != '`') pos_ += (s_[pos_] == '\\') ? 2 : 1;
            if (pos_ >= s_.size()) return {};
            return s_.substr(start, pos_++ - start);
        }
        size_t start = pos_;
        while (pos_ < s_.size() && ident_char(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    bool number(int64_t& out) {
        skip_spaces();
        const char* b = s_.data() + pos_;
        const char* e = s_.data() + s_.size();
        if (b < e && *b == '+') ++b;
        auto r = std::from_chars(b, e, out);
        if (r.ec != std::errc()) return false;
        pos_ = static_cast<size_t>(r.ptr - s_.data());
        return true;
    }

    // A single-quoted literal with backslash escapes, as the server writes enum names and zones.
    bool quoted(std::string& out) {
        if (!eat('\'')) return false;
        out.clear();
        while (pos_ < s_.size() && s_[pos_] != '\'') {
            char c = s_[pos_++];
            if (c == '\\' && pos_ < s_.size()) {
                char e = s_[pos_++];
                switch (e) {
                    case 'n': c = '\n'; break;
                    case 't': c = '\t'; break;
                    case 'r': c = '\r'; break;
                    case '0': c = '\0'; break;
                    case 'b': c = '\b'; break;
                    case 'f': c = '\f'; break;
                    default: c = e;
                }
            }
            out.push_back(c);
        }
        return eat('\'');
    }

    // Skips a balanced "(...)" so that an unsupported type can be named in full.
    void skip_args() {
        if (!peek('(')) return;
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
            } else if (c == ')' && --depth == 0) {
                ++pos_;
                return;
            }
        }
    }

    std::unique_ptr<Type> make(Kind kind, size_t start) {
        auto t = std::make_unique<Type>();
        t->kind = kind;
        return finish(std::move(t), start);
    }

    std::unique_ptr<Type> finish(std::unique_ptr<Type> t, size_t start) {
        t->text = TypeText(whole_, start, pos_);
        return t;
    }

    std::unique_ptr<Type> child_into(std::unique_ptr<Type> t) {
        auto c = parse();
        if (!c) return nullptr;
        t->children.push_back(std::move(c));
        return t;
    }

    std::unique_ptr<Type> parse() {
        Level level(depth_);
        if (depth_ > kMaxTypeDepth) return too_deep();
        skip_spaces();
        size_t start = pos_;
        std::string_view name = ident();
        if (name.empty()) return malformed();

        struct IntName {
            std::string_view name;
            int width;
            bool is_signed;
        };
        static constexpr IntName ints[] = {
            {"Int8", 1, true},    {"Int16", 2, true},    {"Int32", 4, true},    {"Int64", 8, true},
            {"Int128", 16, true}, {"Int256", 32, true},  {"UInt8", 1, false},   {"UInt16", 2, false},
            {"UInt32", 4, false}, {"UInt64", 8, false},  {"UInt128", 16, false}, {"UInt256", 32, false},
        };
        for (const auto& i : ints) {
            if (name == i.name) {
                auto t = make(Kind::Int, start);
                t->width = i.width;
                t->is_signed = i.is_signed;
                return t;
            }
        }
        struct Plain {
            std::string_view name;
            Kind kind;
        };
        static constexpr Plain plain[] = {
            {"Float32", Kind::Float32}, {"Float64", Kind::Float64}, {"Bool", Kind::Bool},
            {"String", Kind::String},   {"Date", Kind::Date},       {"Date32", Kind::Date32},
            {"UUID", Kind::UUID},       {"IPv4", Kind::IPv4},       {"IPv6", Kind::IPv6},
            {"Nothing", Kind::Nothing},
        };
        for (const auto& p : plain)
            if (name == p.name) return make(p.kind, start);

        if (name == "FixedString") {
            int64_t n;
            if (!eat('(') || !number(n) || !eat(')') || n <= 0 || n > (1 << 30)) return malformed();
            auto t = make(Kind::FixedString, start);
            t->width = static_cast<int>(n);
            return t;
        }
        if (name == "DateTime" || name == "DateTime64") {
            auto t = std::make_unique<Type>();
            t->kind = name == "DateTime" ? Kind::DateTime : Kind::DateTime64;
            std::string zone;
            if (eat('(')) {
                if (t->kind == Kind::DateTime64) {
                    int64_t p;
                    if (!number(p) || p < 0 || p > 9) return malformed();
                    t->scale = static_cast<int>(p);
                    if (eat(',') && !quoted(zone)) return malformed();
                } else if (!quoted(zone)) {
                    return malformed();
                }
                if (!eat(')')) return malformed();
            } else if (t->kind == Kind::DateTime64) {
                return malformed();
            }
            if (!zone.empty()) {
                t->zone = zone_info(classes_, zone);
                if (!t->zone) return nullptr;
            }
            return finish(std::move(t), start);
        }
        if (name == "Decimal" || name == "Decimal32" || name == "Decimal64" || name == "Decimal128" ||
            name == "Decimal256") {
            int64_t p = 0, s = 0;
            if (!eat('(')) return malformed();
            if (name == "Decimal") {
                if (!number(p) || !eat(',') || !number(s)) return malformed();
            } else {
                p = name == "Decimal32" ? 9 : name == "Decimal64" ? 18 : name == "Decimal128" ? 38 : 76;
                if (!number(s)) return malformed();
            }
            if (!eat(')') || p < 1 || p > 76 || s < 0 || s > p) return malformed();
            auto t = make(Kind::Decimal, start);
            t->precision = static_cast<int>(p);
            t->scale = static_cast<int>(s);
            t->width = p <= 9 ? 4 : p <= 18 ? 8 : p <= 38 ? 16 : 32;
            return t;
        }
        if (name == "Enum8" || name == "Enum16") {
            auto t = std::make_unique<Type>();
            t->kind = Kind::Enum;
            t->width = name == "Enum8" ? 1 : 2;
            if (!eat('(')) return malformed();
            do {
                EnumItem item;
                if (!quoted(item.name) || !eat('=') || !number(item.value)) return malformed();
                item.text = vs::Ref::steal(
                    PyUnicode_DecodeUTF8(item.name.data(), static_cast<Py_ssize_t>(item.name.size()), "surrogateescape"));
                if (!item.text) return nullptr;
                t->items.push_back(std::move(item));
            } while (eat(','));
            if (!eat(')')) return malformed();
            return finish(std::move(t), start);
        }
        if (name == "Nullable" || name == "Array" || name == "LowCardinality") {
            auto t = std::make_unique<Type>();
            t->kind = name == "Nullable" ? Kind::Nullable : name == "Array" ? Kind::Array : Kind::LowCardinality;
            if (!eat('(')) return malformed();
            t = child_into(std::move(t));
            if (!t || !eat(')')) return malformed();
            return finish(std::move(t), start);
        }
        if (name == "Tuple" || name == "Map") {
            auto t = std::make_unique<Type>();
            t->kind = name == "Tuple" ? Kind::Tuple : Kind::Map;
            if (!eat('(')) return malformed();
            do {
                if (t->kind == Kind::Tuple) skip_element_name();
                t = child_into(std::move(t));
                if (!t) return malformed();
            } while (eat(','));
            if (!eat(')')) return malformed();
            if (t->kind == Kind::Map && t->children.size() != 2) return malformed();
            return finish(std::move(t), start);
        }
        skip_args();
        PyErr_Format(PyExc_TypeError, "unsupported ClickHouse type: %s",
                     std::string(s_.substr(start, pos_ - start)).c_str());
        return nullptr;
    }

    // Tuple(a UInt8, b String): the element names do not matter to the values; skip them.
    void skip_element_name() {
        size_t save = pos_;
        std::string_view first = ident();
        skip_spaces();
        if (!first.empty() && pos_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
            return;
        pos_ = save;
    }
};

}  // namespace

std::unique_ptr<Type> parse_type(std::string_view text, Classes& classes) {
    return Parser(text, classes).parse_all();
}

bool is_atomic(const Type& t) {
    switch (t.kind) {
        case Kind::Array:
        case Kind::Map:
        case Kind::UUID:  // instances of Python classes
        case Kind::IPv4:
        case Kind::IPv6: return false;
        case Kind::Tuple:
            for (const auto& child : t.children)
                if (!is_atomic(*child)) return false;
            return true;
        case Kind::Nullable:
        case Kind::LowCardinality: return is_atomic(*t.children[0]);
        default: return true;
    }
}

int fixed_width(const Type& t) {
    switch (t.kind) {
        case Kind::Int:
        case Kind::Decimal:
        case Kind::Enum:
        case Kind::FixedString: return t.width;
        case Kind::Float32:
        case Kind::Date32:
        case Kind::DateTime:
        case Kind::IPv4: return 4;
        case Kind::Float64:
        case Kind::DateTime64: return 8;
        case Kind::Bool:
        case Kind::Nothing: return 1;
        case Kind::Date: return 2;
        case Kind::UUID:
        case Kind::IPv6: return 16;
        default: return 0;
    }
}

}  // namespace native
