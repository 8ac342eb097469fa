// The column types of the Native format, parsed once per column from the type text the server sends
// (or that the table declares) into a tree that the readers and writers walk.
#pragma once
#include <support.hpp>

#include "python_types.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace native {

enum class Kind {
    Int,          // width 1..32 bytes, signed or not
    Float32,
    Float64,
    Bool,
    String,
    FixedString,  // width = N
    Date,
    Date32,
    DateTime,     // zone set when the type names one
    DateTime64,   // scale = precision digits
    Decimal,      // width 4/8/16/32, precision, scale
    UUID,
    IPv4,
    IPv6,
    Enum,         // width 1 or 2
    Nullable,     // children[0]
    Array,        // children[0]
    Tuple,        // children...
    Map,          // children[0] key, children[1] value
    LowCardinality,  // children[0] (possibly Nullable)
    Nothing,
};

struct EnumItem {
    std::string name;
    int64_t value;
    vs::Ref text;  // the name as a str, made once
};

// The most levels a column type may have, counting the outermost type and each one inside it
// (Array(Array(UInt8)) has three). The parser, readers and writers recurse once per level, so without
// a bound a hostile header could overflow the stack; the server's own parser stops at 1000 as well.
constexpr int kMaxTypeDepth = 1000;

// The text of a type as written, for messages. Every node of a parsed tree refers to its own range of
// one shared copy of the whole text: a copy of its sub-text per node would make a deeply nested type
// take memory quadratic in its length.
class TypeText {
public:
    TypeText() = default;
    TypeText(std::shared_ptr<const std::string> whole, size_t begin, size_t end)
        : whole_(std::move(whole)), begin_(begin), end_(end) {}

    std::string_view view() const {
        return whole_ ? std::string_view(*whole_).substr(begin_, end_ - begin_) : std::string_view();
    }
    std::string str() const { return std::string(view()); }

    // NUL-terminated, for printf-style messages. Only the outermost type ends where the shared text
    // does; an inner one gets a copy of its own here, made on the first call, since messages are rare
    // (a tree is used by the one thread that holds the GIL).
    const char* c_str() const {
        if (!whole_) return "";
        if (end_ == whole_->size()) return whole_->c_str() + begin_;
        if (copy_.empty()) copy_ = str();
        return copy_.c_str();
    }

private:
    std::shared_ptr<const std::string> whole_;
    size_t begin_ = 0;
    size_t end_ = 0;
    mutable std::string copy_;
};

struct Type {
    Kind kind;
    TypeText text;  // the type as written
    int width = 0;
    bool is_signed = false;
    int precision = 0;
    int scale = 0;
    vs::Ref zone;  // zoneinfo.ZoneInfo for DateTime/DateTime64 with a time zone
    Classes* classes = nullptr;  // the client module's, for the values of this type
    std::vector<EnumItem> items;
    std::vector<std::unique_ptr<Type>> children;
};

// Parses a type text such as "Array(Nullable(DateTime('Europe/Berlin')))". nullptr with a Python
// exception set when the text is malformed or nests deeper than kMaxTypeDepth (ValueError) or names a
// type this codec does not handle (TypeError naming it). Memory is linear in the length of the text.
std::unique_ptr<Type> parse_type(std::string_view text, Classes& classes);

// Whether values of this type are plain objects that hold no references to containers (numbers,
// text, dates...), so that a tuple of them can never be part of a reference cycle.
bool is_atomic(const Type& t);

// The byte width of one value of a fixed-width scalar type, 0 for the others.
int fixed_width(const Type& t);

}  // namespace native
