// Values that carry their own type: what Dynamic keeps beyond its own types (its shared variant) and
// JSON beyond its own paths (its shared data) is, per value, the type in ClickHouse's binary type
// encoding followed by the value as RowBinary writes it.
#pragma once
#include "native/column.hpp"

#include <memory>
#include <string>
#include <unordered_map>

namespace native {

// The text of a type in the binary encoding at the front of `c` (as a current server writes the types
// of a Native body when asked to); false with an exception set.
bool read_binary_type(Cursor& c, std::string& text);

// The parsed types of the values of one column, by their binary encoding.
class BinaryTypes {
public:
    explicit BinaryTypes(Classes& classes) : classes_(classes) {}
    // The value at the front of `c` (type, then value); a new reference, or nullptr with an exception set.
    PyObject* value(Cursor& c);

private:
    Classes& classes_;
    std::unordered_map<std::string, std::unique_ptr<Type>> types_;
};

// The family of the shared variant of a Dynamic column: String values that each hold one such value.
extern const Family kSharedVariant;

}  // namespace native
