// Nullable(T): a null map, then the values of T (a default where the map is set); None for NULL.
#include "native/columns/families.hpp"

namespace native {
namespace {

bool parse_nullable(TypeParser& p, Type& t) { return p.eat('(') && p.child(t) && p.eat(')'); }

bool read_nullable(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t*) {
    if (!c.need(n)) return false;
    const uint8_t* nulls = reinterpret_cast<const uint8_t*>(c.p);
    c.p += n;
    if (!read_column(c, *t.children[0], n, out, nulls)) return false;
    // Readers of compound types ignore the null map; put None in afterwards.
    for (size_t i = 0; i < n; ++i)
        if (nulls[i] && out[i] != Py_None) Py_SETREF(out[i], Py_NewRef(Py_None));
    return true;
}

bool skip_nullable(Cursor& c, const Type& t, uint64_t n) {
    if (!c.need_values(n)) return false;
    c.p += n;
    return skip_column(c, *t.children[0], n);
}

bool write_nullable(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t*) {
    std::vector<uint8_t> nulls(n);
    for (size_t i = 0; i < n; ++i) nulls[i] = values[i] == Py_None;
    out.put(nulls.data(), n);
    return write_column(out, *t.children[0], values, n, bad, nulls.data());
}

void track_nullable(PyObject* value, const Type& t) { track_built(value, *t.children[0]); }

}  // namespace

const Family kNullable{.parse = parse_nullable,
                       .read = read_nullable,
                       .write = write_nullable,
                       .skip = skip_nullable,
                       .track = track_nullable,
                       .atomic = Atomic::kChildren};

}  // namespace native
