// Nothing: the type of NULL alone (Nullable(Nothing)); its one-byte values are all None.
#include "native/columns/families.hpp"

namespace native {
namespace {

bool read_nothing(Cursor& c, const Type&, size_t n, PyObject** out, const uint8_t*) {
    return read_fixed(c, n, 1, out, nullptr, [](const char*) { return Py_NewRef(Py_None); });
}

bool put_nothing(const Type&, PyObject* value, char* dst) {
    if (value != Py_None) return refuse(value, "None");
    *dst = '0';
    return true;
}

}  // namespace

const Family kNothing{.read = read_nothing, .put = put_nothing, .takes_none = true};

}  // namespace native
