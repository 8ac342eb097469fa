// Enum8 and Enum16: the element names as str (an int value is accepted for writing).
#include "native/columns/families.hpp"

#include <unordered_map>

namespace native {
namespace {

// Reads the argument list as 'name' = value pairs separated by commas and keeps them in the order
// given. At least one pair is required.
bool parse_enum(TypeParser& p, Type& t) {
    if (!p.eat('(')) return p.malformed();
    do {
        EnumItem item;
        if (!p.quoted(item.name) || !p.eat('=') || !p.number(item.value)) return p.malformed();
        // Each name is also kept as a str decoded with surrogateescape, so a name whose bytes are
        // not valid UTF-8 still yields a str. read_enum hands out this object for every row that
        // holds that value.
        item.text = vs::Ref::steal(
            PyUnicode_DecodeUTF8(item.name.data(), static_cast<Py_ssize_t>(item.name.size()), "surrogateescape"));
        if (!item.text) return false;
        t.items.push_back(std::move(item));
    } while (p.eat(','));
    return p.eat(')') || p.malformed();
}

bool read_enum(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    // Built on each call from the items. If two items share a value, emplace keeps the name of the
    // first one.
    std::unordered_map<int64_t, PyObject*> names;
    for (const auto& item : t.items) names.emplace(item.value, item.text.get());
    auto name_of = [&](int64_t v) -> PyObject* {
        auto it = names.find(v);
        if (it == names.end()) {
            PyErr_Format(PyExc_ValueError, "malformed Native data: value %lld is not an element of %s",
                         static_cast<long long>(v), t.text.c_str());
            return nullptr;
        }
        return Py_NewRef(it->second);
    };
    // Width 1 is Enum8, with one signed byte per row; any other width is read as Enum16, with two
    // signed bytes per row.
    if (t.width == 1) return read_fixed(c, n, 1, out, nulls, [&](const char* p) { return name_of(load<int8_t>(p)); });
    return read_fixed(c, n, 2, out, nulls, [&](const char* p) { return name_of(load<int16_t>(p)); });
}

bool put_enum(const Type& t, PyObject* value, char* dst) {
    int64_t v = 0;
    bool found = false;
    // A str is compared with the names byte for byte, and the first equal name wins.
    if (PyUnicode_Check(value)) {
        Py_ssize_t len;
        const char* s = PyUnicode_AsUTF8AndSize(value, &len);
        if (!s) return false;
        std::string_view name(s, static_cast<size_t>(len));
        for (const auto& item : t.items)
            if (item.name == name) {
                v = item.value;
                found = true;
                break;
            }
    } else if (PyLong_Check(value) && !PyBool_Check(value)) {
        // bool is left out because it is a subclass of int, so True falls through to the refusal
        // below instead of matching the value 1.
        int overflow;
        // When the int overflows a long long, no item can match, so an int such as 2**70 ends in
        // the ValueError below instead of being cut down.
        long long x = PyLong_AsLongLongAndOverflow(value, &overflow);
        for (const auto& item : t.items)
            if (!overflow && item.value == x) {
                v = x;
                found = true;
                break;
            }
    } else {
        return refuse(value, "str (an element name) or int");
    }
    if (!found) {
        PyErr_Format(PyExc_ValueError, "%R is not an element of %s", value, t.text.c_str());
        return false;
    }
    if (t.width == 1) {
        int8_t b = static_cast<int8_t>(v);
        std::memcpy(dst, &b, 1);
    } else {
        int16_t w = static_cast<int16_t>(v);
        std::memcpy(dst, &w, 2);
    }
    return true;
}

}  // namespace

const Family kEnum{.parse = parse_enum, .read = read_enum, .put = put_enum};

}  // namespace native
