// UUID: uuid.UUID values (a str is accepted for writing).
#include "native/columns/uuid.hpp"

#include "native/columns/families.hpp"
#include "native/columns/coerce.hpp"

namespace native {

bool uuid_bytes(PyObject* value, unsigned char be[16]) {
    vs::Ref number = vs::Ref::steal(PyObject_GetAttr(value, VS_ID("int")));
    if (!number) return false;
    if (!PyLong_CheckExact(number.get()) || vs::compat::long_is_negative(number.get()) != 0 ||
        vs::compat::long_as_bytes(number.get(), be, 16, false, false) < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "malformed UUID");
        return false;
    }
    return true;
}

namespace {

PyObject* make_uuid(PyObject* cls, const char* p) {
    // ClickHouse keeps a UUID as two little-endian 64-bit halves, the high half first.
    unsigned char be[16];
    uint64_t high = load<uint64_t>(p), low = load<uint64_t>(p + 8);
    for (int i = 0; i < 8; ++i) {
        be[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
        be[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
    }
    vs::Ref n = vs::Ref::steal(vs::compat::long_from_bytes(be, 16, false, false));
    if (!n) return nullptr;
    // Kept in a static, like VS_ID: a tuple of str is immutable and the same for every module object.
    static PyObject* kwnames = Py_BuildValue("(s)", "int");
    if (!kwnames) return nullptr;
    PyObject* args[] = {nullptr, n.get()};
    return PyObject_Vectorcall(cls, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

bool read_uuid(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    PyObject* cls = uuid_class(*t.classes);
    if (!cls) return false;
    return read_fixed(c, n, 16, out, nulls, [cls](const char* p) { return make_uuid(cls, p); });
}

bool put_uuid(const Type& t, PyObject* value, char* dst) {
    vs::Ref u = coerce(value, uuid_class(*t.classes), "uuid.UUID or str");
    if (!u) return false;
    unsigned char be[16];
    if (!uuid_bytes(u.get(), be)) return false;
    // Two little-endian 64-bit halves, the high half first.
    for (int i = 0; i < 8; ++i) {
        dst[i] = static_cast<char>(be[7 - i]);
        dst[8 + i] = static_cast<char>(be[15 - i]);
    }
    return true;
}

}  // namespace

const Family kUUID{.read = read_uuid, .put = put_uuid, .atomic = Atomic::kNo};

}  // namespace native
