// Builds a str piece by piece without intermediate objects (CPython's own writer).
#pragma once
#include "ref.hpp"

namespace vs {

class Text {
public:
    Text() noexcept {
        _PyUnicodeWriter_Init(&writer_);
        writer_.overallocate = 1;
    }
    ~Text() {
        if (!finished_) _PyUnicodeWriter_Dealloc(&writer_);
    }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;

    bool ascii(const char* text, Py_ssize_t len = -1) {
        return _PyUnicodeWriter_WriteASCIIString(&writer_, text, len < 0 ? static_cast<Py_ssize_t>(strlen(text)) : len) == 0;
    }
    bool str(PyObject* text) { return _PyUnicodeWriter_WriteStr(&writer_, text) == 0; }
    bool sub(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
        return start == end || _PyUnicodeWriter_WriteSubstring(&writer_, text, start, end) == 0;
    }
    bool ch(Py_UCS4 c) { return _PyUnicodeWriter_WriteChar(&writer_, c) == 0; }

    // The finished str; the builder is spent afterwards.
    Ref finish() {
        finished_ = true;
        return Ref::steal(_PyUnicodeWriter_Finish(&writer_));
    }

private:
    _PyUnicodeWriter writer_;
    bool finished_ = false;
};

}  // namespace vs
