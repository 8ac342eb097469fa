/*
 * Moves past a column's values by fixed width or through its family's skip.
 */
#include "skip.hpp"

namespace native {

bool skip_column(Cursor& c, const Type& t, uint64_t n) {
    if (const int width = t.fixed) {
        // Comparing n with left()/width means n*width is never computed while it could overflow.
        if (n > c.left() / static_cast<uint64_t>(width)) return c.truncated();
        c.p += n * static_cast<uint64_t>(width);
        return true;
    }
    return t.family->skip(c, t, n);
}

}  // namespace native
