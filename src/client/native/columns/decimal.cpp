// Decimal(P, S) and Decimal32/64/128/256(S): decimal.Decimal values, exact both ways.
#include "native/columns/decimal.hpp"

#include "native/columns/families.hpp"

#include <algorithm>
#include <charconv>

namespace native {

// For Decimal("-12.50") as_tuple gives (1, (1, 2, 5, 0), -2): negative, digits "1250", exponent
// -2; Decimal("0.00") gives digits "" and exponent -2.
DecimalRead decimal_parts(PyObject* cls, PyObject* value, DecimalParts& parts) {
    vs::Ref tuple = vs::Ref::steal(PyObject_CallMethodOneArg(cls, VS_ID("as_tuple"), value));
    if (!tuple) return DecimalRead::kError;
    if (!PyTuple_Check(tuple.get()) || PyTuple_GET_SIZE(tuple.get()) != 3) {
        PyErr_Format(PyExc_TypeError, "Decimal.as_tuple() returned %s", vs::type_name(tuple.get()));
        return DecimalRead::kError;
    }
    PyObject* sign = PyTuple_GET_ITEM(tuple.get(), 0);
    PyObject* digits = PyTuple_GET_ITEM(tuple.get(), 1);
    PyObject* exponent = PyTuple_GET_ITEM(tuple.get(), 2);
    // NaN and Infinity carry a str exponent ('n', 'N' or 'F'), so a non-int exponent is the
    // non-finite case, tested before the other checks.
    if (!PyLong_Check(exponent)) return DecimalRead::kNotFinite;
    if (!PyLong_Check(sign) || !PyTuple_Check(digits)) {
        PyErr_SetString(PyExc_TypeError, "malformed Decimal");
        return DecimalRead::kError;
    }
    parts.negative = PyObject_IsTrue(sign) == 1;
    int overflow = 0;
    parts.exponent = PyLong_AsLongLongAndOverflow(exponent, &overflow);
    if (parts.exponent == -1 && PyErr_Occurred()) return DecimalRead::kError;
    if (overflow) return DecimalRead::kHuge;
    parts.digits.clear();
    parts.digits.reserve(static_cast<size_t>(PyTuple_GET_SIZE(digits)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(digits); ++i) {
        PyObject* d = PyTuple_GET_ITEM(digits, i);
        // A non-int digit becomes -1 and fails the range check with any other bad digit; an error
        // from PyLong_AsLong keeps its own exception.
        long v = PyLong_Check(d) ? PyLong_AsLong(d) : -1;
        if (v < 0 || v > 9) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "malformed Decimal");
            return DecimalRead::kError;
        }
        // Leading zeros are skipped: (0, 1, 2) gives "12" and (0,) gives "".
        if (!parts.digits.empty() || v) parts.digits += static_cast<char>('0' + v);
    }
    return DecimalRead::kOk;
}

namespace {

bool parse_decimal(TypeParser& p, Type& t) {
    int64_t precision = 0, scale = 0;
    if (!p.eat('(')) return p.malformed();
    if (t.width == 0) {  // Decimal(P, S)
        if (!p.number(precision) || !p.eat(',') || !p.number(scale)) return p.malformed();
    } else {  // Decimal32(S)...: the width says the precision
        precision = t.width == 4 ? 9 : t.width == 8 ? 18 : t.width == 16 ? 38 : 76;
        if (!p.number(scale)) return p.malformed();
    }
    if (!p.eat(')') || precision < 1 || precision > 76 || scale < 0 || scale > precision) return p.malformed();
    t.precision = static_cast<int>(precision);
    t.scale = static_cast<int>(scale);
    // The width is then recomputed from the precision, so Decimal(20, 2) is stored in 16 bytes and
    // Decimal(9, 9) in 4.
    t.width = precision <= 9 ? 4 : precision <= 18 ? 8 : precision <= 38 ? 16 : 32;
    return true;
}

// Renders the stored integer as digits, places the point scale digits from the right and lets the
// class parse that text, so no binary rounding occurs.
PyObject* make_decimal(PyObject* cls, const char* p, int width, int scale) {
    std::string digits;
    bool negative = false;
    if (width <= 8) {
        int64_t v = width == 4 ? load<int32_t>(p) : load<int64_t>(p);
        negative = v < 0;
        // Negating in uint64 keeps the int64 minimum exact, whose magnitude does not fit int64.
        uint64_t mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        digits = std::to_string(mag);
    } else {
        vs::Ref n = vs::Ref::steal(make_wide_int(p, width, true));
        if (!n) return nullptr;
        int below_zero = vs::compat::long_is_negative(n.get());
        if (below_zero < 0) return nullptr;
        negative = below_zero;
        if (negative) {
            n = vs::Ref::steal(PyNumber_Negative(n.get()));
            if (!n) return nullptr;
        }
        vs::Ref s = vs::Ref::steal(PyObject_Str(n.get()));
        if (!s) return nullptr;
        Py_ssize_t len;
        const char* u = PyUnicode_AsUTF8AndSize(s.get(), &len);
        if (!u) return nullptr;
        digits.assign(u, static_cast<size_t>(len));
    }
    if (scale > 0) {
        // Too few digits are padded so one stays before the point: -5 at scale 3 becomes "0005",
        // then "0.005", then "-0.005".
        if (digits.size() <= static_cast<size_t>(scale)) digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<size_t>(scale), 1, '.');
    }
    if (negative) digits.insert(0, 1, '-');
    vs::Ref text = vs::Ref::steal(PyUnicode_FromStringAndSize(digits.data(), static_cast<Py_ssize_t>(digits.size())));
    if (!text) return nullptr;
    return PyObject_CallOneArg(cls, text.get());
}

// The class is fetched once per call; 4- and 8-byte values go through read_cached and wider ones
// through read_fixed, each passing make a pointer to one value.
bool read_decimal(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    PyObject* cls = decimal_class(*t.classes);
    if (!cls) return false;
    int width = t.width, scale = t.scale;
    auto make = [=](const char* p) { return make_decimal(cls, p, width, scale); };
    if (width <= 8) return read_cached(c, n, static_cast<size_t>(width), out, nulls, make);
    return read_fixed(c, n, static_cast<size_t>(width), out, nulls, make);
}

// Multiplies the decimal digit string by 10**shift, exactly, without leading zeros ("0" for zero).
// False when a negative shift would drop a non-zero digit.
bool rescale(std::string& digits, int64_t shift) {
    size_t first = digits.find_first_not_of('0');
    // No non-zero digit, including the empty digits of zero, gives "0".
    if (first == std::string::npos) {
        digits.assign(1, '0');
        return true;
    }
    digits.erase(0, first);
    if (shift >= 0) {
        // More than 80 zeros cannot fit any Decimal; stop growing (the precision check refuses it).
        digits.append(static_cast<size_t>(std::min<int64_t>(shift, 80)), '0');
        return true;
    }
    size_t drop = static_cast<size_t>(-shift);
    // For example "1250" with shift -1 drops the trailing 0 to give "125"; shift -2 would drop
    // "50" and fails, as does dropping every digit.
    if (drop >= digits.size()) return false;
    if (digits.find_first_not_of('0', digits.size() - drop) != std::string::npos) return false;
    digits.resize(digits.size() - drop);
    return true;
}

// The scaled integer of a Decimal, int or numeric str for Decimal(P, S): exact, or an error saying why not.
bool put_decimal(const Type& t, PyObject* value, char* dst) {
    PyObject* cls = decimal_class(*t.classes);
    if (!cls) return false;
    DecimalParts parts;
    // An int takes exponent 0 and its decimal text as digits; a bool goes to the other branch and
    // is refused there.
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        // int's own text, never a subclass's __str__ ("E.A" for an int-valued Enum member).
        vs::Ref text = vs::Ref::steal(PyLong_Type.tp_repr(value));
        if (!text) return false;
        const char* s = PyUnicode_AsUTF8(text.get());
        if (!s) return false;
        parts.negative = *s == '-';
        parts.digits = s + parts.negative;
    } else {
        vs::Ref dec;
        if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(cls))) {
            dec = vs::Ref::borrow(value);
        } else if (PyUnicode_Check(value)) {
            dec = vs::Ref::steal(PyObject_CallOneArg(cls, value));
            // Any error from the class for a bad str is replaced by one ValueError naming the
            // value.
            if (!dec) {
                PyErr_Clear();
                PyErr_Format(PyExc_ValueError, "%R is not a decimal number", value);
                return false;
            }
        } else {
            return refuse(value, "decimal.Decimal, int or str");
        }
        switch (decimal_parts(cls, dec.get(), parts)) {
            case DecimalRead::kOk: break;
            case DecimalRead::kError: return false;
            case DecimalRead::kHuge: return out_of_range(value, t);
            case DecimalRead::kNotFinite:
                PyErr_Format(PyExc_ValueError, "%R is not a finite number", value);
                return false;
        }
    }
    std::string& digits = parts.digits;
    // The shift is exponent plus scale: Decimal("1.25") (digits "125", exponent -2) into scale 4
    // shifts by 2 to "12500"; into scale 1 it would drop the 5 and is refused.
    if (!rescale(digits, parts.exponent + t.scale)) {
        PyErr_Format(PyExc_ValueError, "%R has more than %d decimal places for %s", value, t.scale, t.text.c_str());
        return false;
    }
    // Precision counts the scaled digits: Decimal(5, 2) takes up to 999.99, whose scaled digits
    // "99999" are five; "0" counts as one.
    if (digits.size() > static_cast<size_t>(t.precision)) return out_of_range(value, t);
    if (parts.negative) digits.insert(0, 1, '-');
    if (t.width <= 8) {
        long long x = 0;
        const char* end = digits.data() + digits.size();
        // Precision at most 18 means the signed text fits long long, and at most 9 that the int32
        // cast keeps it exact.
        auto parsed = std::from_chars(digits.data(), end, x);
        if (parsed.ec != std::errc() || parsed.ptr != end) return out_of_range(value, t);
        if (t.width == 4) {
            int32_t v = static_cast<int32_t>(x);
            std::memcpy(dst, &v, 4);
        } else {
            std::memcpy(dst, &x, 8);
        }
        return true;
    }
    // 128- and 256-bit values are built as a Python int from the signed text and written in
    // t.width bytes; a non-zero return means failure.
    vs::Ref n = vs::Ref::steal(PyLong_FromString(digits.c_str(), nullptr, 10));
    if (!n) return false;
    return vs::compat::long_as_bytes(n.get(), reinterpret_cast<unsigned char*>(dst), static_cast<size_t>(t.width), true,
                                     true) == 0;
}

}  // namespace

// One family serves every Decimal spelling: parse_decimal fixes width, precision and scale, which
// read_decimal and put_decimal then use.
const Family kDecimal{.parse = parse_decimal, .read = read_decimal, .put = put_decimal};

}  // namespace native
