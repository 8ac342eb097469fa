// Dynamic: each block states the types its values have; the data is that of a Variant of those types
// and of a shared variant, which holds values of any further types, each with its type. The value of
// a row is the value it holds, or None.
#include "native/columns/binary_values.hpp"
#include "native/columns/families.hpp"

#include <algorithm>

namespace native {
namespace {

constexpr uint64_t kDynamicV1 = 1;  // with the most types the column may hold
constexpr uint64_t kDynamicV2 = 2;

bool parse_dynamic(TypeParser& p, Type&) {
    p.skip_args();  // max_types=N says how many types a column keeps apart; the data says which
    return true;
}

// Whether a type is or holds one whose structure its prefix states: a Dynamic column never holds
// one, and a body that said so could otherwise nest prefixes as deep as its length allows.
bool states_structure(const Type& t) {
    if (t.family == &kDynamic || t.family == &kJSON) return true;
    for (const auto& child : t.children)
        if (states_structure(*child)) return true;
    return false;
}

bool read_structure(Cursor& c, const Type& t) {
    t.announced.reset();
    uint64_t version, count;
    if (!c.u64(version)) return false;
    if (version == kDynamicV1) {
        uint64_t max_types;
        if (!c.varint(max_types)) return false;
    } else if (version != kDynamicV2) {
        PyErr_Format(PyExc_TypeError,
                     "unsupported ClickHouse type: %s (serialization version %llu of Dynamic; this client reads "
                     "versions 1 and 2)",
                     t.text.c_str(), static_cast<unsigned long long>(version));
        return false;
    }
    if (!c.varint(count) || !c.need_values(count)) return false;
    std::vector<std::pair<std::string, std::unique_ptr<Type>>> variants;
    for (uint64_t i = 0; i < count; ++i) {
        std::string name;
        if (t.binary_types) {
            if (!read_binary_type(c, name)) return false;
        } else {
            const char* text;
            size_t len;
            if (!c.bytes(text, len)) return false;
            name.assign(text, len);
        }
        auto type = parse_type(name, *t.classes);
        if (!type) return false;
        if (states_structure(*type)) return malformed("a Dynamic column holding Dynamic or JSON values");
        if (t.binary_types) mark_binary_types(*type);
        variants.emplace_back(std::move(name), std::move(type));
    }
    auto shared = std::make_unique<Type>();
    shared->family = &kSharedVariant;
    shared->classes = t.classes;
    shared->atomic = false;
    variants.emplace_back("SharedVariant", std::move(shared));
    // The discriminators count the variants in the order of their names.
    std::sort(variants.begin(), variants.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto announced = std::make_unique<Type>();
    announced->family = &kVariant;
    announced->classes = t.classes;
    announced->atomic = false;
    for (auto& [name, type] : variants) announced->children.push_back(std::move(type));
    if (!read_prefix(c, *announced)) return false;
    t.announced = std::move(announced);
    return true;
}

bool announced(const Type& t) {
    if (t.announced) return true;
    return malformed("Dynamic data without the types it holds");
}

bool read_dynamic(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t*) {
    return announced(t) && read_column(c, *t.announced, n, out);
}

bool skip_dynamic(Cursor& c, const Type& t, uint64_t n) { return announced(t) && skip_column(c, *t.announced, n); }

}  // namespace

const Family kDynamic{.parse = parse_dynamic,
                      .read = read_dynamic,
                      .skip = skip_dynamic,
                      .read_prefix = read_structure,
                      .track = track_any,
                      .atomic = Atomic::kNo};

}  // namespace native
