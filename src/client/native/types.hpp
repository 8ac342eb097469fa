// The column types of the Native format, parsed once per column from the type text the server sends
// (or that the table declares) into a tree that the readers and writers walk.
//
// Each column family (numbers, strings, dates, Decimal, Array...) lives in one file of columns/ that
// owns everything about its values: the arguments of its type text, reading, skipping, writing and the
// Python values. It describes itself with a Family; the one table in families.cpp maps type names to
// families.
#pragma once
#include <support.hpp>

#include "cursor.hpp"
#include "python_types.hpp"

#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace native {

struct Type;
class TypeParser;
class Out;

// Converts one Python value into the fixed_width bytes of a value at dst, or sets
// TypeError/ValueError/OverflowError saying why it does not fit (the caller adds row and column).
using Converter = bool (*)(const Type& t, PyObject* value, char* dst);

// Whether values of a family can be part of a reference cycle.
enum class Atomic {
    kYes,       // plain objects holding no references to containers (numbers, text, dates...)
    kNo,        // containers, or instances of Python classes
    kChildren,  // as its children are (Tuple, Nullable...)
};

struct Family {
    // Reads what follows the type's name ("(9, 2)") into t; nullptr for a type without arguments.
    bool (*parse)(TypeParser& p, Type& t) = nullptr;
    // n values into out[0..n), which the caller has filled with nullptr. On success every entry
    // holds a new reference; on failure some may, and the caller releases them. Where `nulls` is
    // given, a set byte stands for None at that row (the data is skipped).
    bool (*read)(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) = nullptr;
    // A fixed-width family converts one value at a time (the width is Type::fixed)...
    Converter put = nullptr;
    // ...the others write a whole column of n borrowed values; `bad` is the index of a value that
    // did not fit. Where `nulls` is given, those rows get the type's default value.
    bool (*write)(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad,
                  const uint8_t* nulls) = nullptr;
    // Moves the cursor past n values of a variable-width family without building them.
    bool (*skip)(Cursor& c, const Type& t, uint64_t n) = nullptr;
    // The state prefix some families send ahead of a column's data; nullptr: their children's.
    bool (*read_prefix)(Cursor& c, const Type& t) = nullptr;
    void (*write_prefix)(Out& out, const Type& t) = nullptr;
    // Hands a decoded container of this family back to the collector (see tracking.hpp).
    void (*track)(PyObject* value, const Type& t) = nullptr;
    Atomic atomic = Atomic::kYes;
    // Whether None is a value of the family itself (Nothing), rather than refused outside Nullable.
    bool takes_none = false;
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
    const Family* family = nullptr;
    TypeText text;  // the type as written
    int fixed = 0;  // the byte width of one value of a fixed-width family, 0 for the others
    int width = 0;  // of the family's values or indexes, as the family counts it
    bool is_signed = false;
    bool atomic = true;  // see Atomic
    int precision = 0;
    int scale = 0;
    vs::Ref zone;  // zoneinfo.ZoneInfo for a time type with a time zone
    Classes* classes = nullptr;  // the client module's, for the values of this type
    std::vector<EnumItem> items;
    std::vector<vs::Ref> names;  // of the elements, for the families whose values are dicts
    std::vector<std::unique_ptr<Type>> children;
    // What the state prefix of the column at hand announced, for the families whose structure each
    // block states anew (Dynamic: the types it holds; JSON: its dynamic paths). Set by read_prefix and
    // used by the read or skip that follows it; a tree is used by the one thread that holds the GIL.
    mutable std::unique_ptr<Type> announced;
    // Where the encoder wrote this column's prefix (Dynamic writes its structure with its data).
    mutable size_t prefix_at = SIZE_MAX;
    // The types that a Dynamic column's prefix names come in the binary encoding, as the types of
    // the body do (see StreamDecoder::set_binary_types).
    bool binary_types = false;
};

// Marks t and every type inside it as read from a body whose types come in the binary encoding.
void mark_binary_types(Type& t);

// Parses a type text such as "Array(Nullable(DateTime('Europe/Berlin')))". nullptr with a Python
// exception set when the text is malformed or nests deeper than kMaxTypeDepth (ValueError) or names a
// type this codec does not handle (TypeError naming it). Memory is linear in the length of the text.
std::unique_ptr<Type> parse_type(std::string_view text, Classes& classes);

// The family a type name stands for (the table in families.cpp), with the width and signedness that
// the name implies; nullptr for a name no family takes.
struct FamilyName {
    std::string_view name;
    const Family* family;
    int width;
    bool is_signed;
};
const FamilyName* find_family(std::string_view name);

// Whether values of this type can never hold a reference cycle.
inline bool is_atomic(const Type& t) { return t.atomic; }

// The byte width of one value of a fixed-width scalar type, 0 for the others.
inline int fixed_width(const Type& t) { return t.fixed; }

}  // namespace native
