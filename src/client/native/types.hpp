// The column types of the Native format, parsed once per column from the type text the server sends
// (or that the table declares) into a tree that the readers and writers walk.
#pragma once
#include <support.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

struct Type {
    Kind kind;
    std::string text;  // the type as written, for messages
    int width = 0;
    bool is_signed = false;
    int precision = 0;
    int scale = 0;
    vs::Ref zone;  // zoneinfo.ZoneInfo for DateTime/DateTime64 with a time zone
    std::vector<EnumItem> items;
    std::vector<std::unique_ptr<Type>> children;
};

// Parses a type text such as "Array(Nullable(DateTime('Europe/Berlin')))". nullptr with a Python
// exception set when the text is malformed (ValueError) or names a type this codec does not handle
// (TypeError naming it).
std::unique_ptr<Type> parse_type(std::string_view text);

// Whether values of this type are plain objects that hold no references to containers (numbers,
// text, dates...), so that a tuple of them can never be part of a reference cycle.
bool is_atomic(const Type& t);

// The byte width of one value of a fixed-width scalar type, 0 for the others.
int fixed_width(const Type& t);

}  // namespace native
