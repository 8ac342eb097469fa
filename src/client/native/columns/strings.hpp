// Text: the String and FixedString families, and the quoted form of text in SQL and in type texts,
// which the parameter literals and the type parser share.
#pragma once
#include <Python.h>
#include <support.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace native {

bool is_ascii(const char* p, size_t n);

// A str, or bytes when the data is not valid UTF-8 (never an error for the data itself).
PyObject* make_text(const char* p, size_t n);

// The UTF-8 bytes of a str, or the bytes of a bytes-like value, for String and FixedString.
// `keep` holds whatever owns the bytes until the caller is done with them.
bool text_bytes(PyObject* value, const char*& data, size_t& len, vs::Ref& keep);

// Moves the cursor past n String values (false with the cursor's error set).
class Cursor;
bool skip_texts(Cursor& c, uint64_t n);

// Appends a single-quoted literal: quotes, backslashes, NUL and every other control byte are escaped
// (and bytes from 0x80 when `escape_non_ascii`), so no value can end the literal or hide anything
// from the server's lexer.
void append_quoted(std::string& out, const char* data, size_t size, bool escape_non_ascii);

// Reads a single-quoted literal with backslash escapes at the front of `text` into `out`; the number
// of bytes it took, 0 when there is none.
size_t read_quoted(std::string_view text, std::string& out);

}  // namespace native
