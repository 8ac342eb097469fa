/*
 * Turns the text of server errors into Python exceptions. raise_server_error uses parse to take
 * the code and message from the text and error_name to find an upper-case error name at its end,
 * then raise builds a ClickHouseError with code, message and name attributes, cutting long text.
 * raise reads the error class from the module state, so add_error_class must have run first.
 * find_tagged_error and find_trailing_error find error text at the end of a body whose status
 * already said success, and their result is what the caller hands to raise_server_error.
 */
#include "errors.hpp"

namespace client {
namespace {

// A server's error text is kept to this much in the exception; some peers send megabytes.
constexpr size_t kMessageBytes = 4096;
// Appended after the first kMessageBytes bytes of a cut message. Such a cut may split a multi-byte
// UTF-8 character, which decode_text's "replace" turns into a replacement character instead of
// failing.
constexpr std::string_view kCutMarker = " [... error text cut]";

constexpr const char* kUnknownOutcomeDoc =
    "The connection failed after a statement that may change data was sent.\n\n"
    "The server may or may not have applied it; the client does not send it again.";

constexpr const char* kErrorDoc =
    "An error reported by the ClickHouse server.\n\n"
    "`code` is the server's numeric error code, `message` its message text, `name` the error's name\n"
    "(such as 'UNKNOWN_TABLE') when the server gives one (current servers do, 18.16 does\n"
    "not), else None.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strips only newlines, carriage returns, spaces and tabs from both ends; an empty or all-blank
// view comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == '\n' || s.front() == '\r' || s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Parses "Code: <n>" followed by ", e.displayText() = " (old) or ". " (current); on success sets the
// code and the message that follows.
bool parse(std::string_view text, long& code, std::string_view& message) {
    text = trim(text);
    constexpr std::string_view kCode = "Code: ";
    if (text.substr(0, kCode.size()) != kCode) return false;
    size_t i = kCode.size();
    size_t digits_start = i;
    long value = 0;
    while (i < text.size() && is_digit(text[i]) && i - digits_start < 9) value = value * 10 + (text[i++] - '0');
    // "Code: " with no digit after it is not treated as a server error.
    if (i == digits_start) return false;
    std::string_view rest = text.substr(i);
    constexpr std::string_view kOld = ", e.displayText() = ";
    constexpr std::string_view kCurrent = ". ";
    // Example: "Code: 60, e.displayText() = DB::Exception: no table, e.what() = DB::Exception"
    // gives code 60 and message "DB::Exception: no table".
    if (rest.substr(0, kOld.size()) == kOld) {
        rest.remove_prefix(kOld.size());
        // Old servers repeat the exception class at the end; it adds nothing to the message.
        size_t what = rest.rfind(", e.what() = ");
        if (what != std::string_view::npos) rest = rest.substr(0, what);
    } else if (rest.substr(0, kCurrent.size()) == kCurrent) {
        rest.remove_prefix(kCurrent.size());
    } else if (rest.substr(0, 2) == ", ") {
        rest.remove_prefix(2);
    } else {
        return false;
    }
    // code and message are written only on success; on false the caller's values are untouched.
    code = value;
    message = trim(rest);
    return true;
}

// The error's name that current servers put at the end of their text: "... (UNKNOWN_TABLE)" or
// "... (UNKNOWN_TABLE) (version 24.8.1.1)". Empty when there is none.
std::string_view error_name(std::string_view message) {
    constexpr std::string_view kVersion = " (version ";
    const size_t version = message.rfind(kVersion);
    if (version != std::string_view::npos && message.back() == ')') message = message.substr(0, version);
    while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.remove_suffix(1);
    if (message.empty() || message.back() != ')') return {};
    const size_t open = message.rfind('(');
    if (open == std::string_view::npos) return {};
    // The text between the last '(' and the final ')'.
    const std::string_view name = message.substr(open + 1, message.size() - open - 2);
    // A name must be 1 to 64 characters of A-Z, 0-9 or '_' and start with a letter, so "(x)" or
    // "(2 rows)" yield no name.
    if (name.empty() || name.size() > 64) return {};
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return {};
    return name.front() >= 'A' && name.front() <= 'Z' ? name : std::string_view();
}

// Accepts 1 to 9 digits and nothing else: "60" gives 60, while " 60", "" or "-1" give false and
// leave code unchanged.
bool parse_code(std::string_view text, long& code) {
    long value = 0;
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    code = value;
    return true;
}

vs::Ref decode_text(std::string_view text) {
    // Invalid UTF-8 becomes replacement characters instead of raising a decode error.
    return vs::Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Each early return follows a failed Python call, whose exception is then left as the one raised.
void raise(const State& s, long code, std::string_view message, std::string_view prefix, bool cut) {
    const std::string_view name_text = error_name(message);
    vs::Ref name = name_text.empty() ? vs::Ref::borrow(Py_None) : decode_text(name_text);
    if (!name) return;
    std::string kept;
    // Cut also when the caller says the text was already cut, even if short, so the marker shows
    // that text is missing.
    if (cut || message.size() > kMessageBytes) {
        kept.assign(message.substr(0, kMessageBytes));
        kept += kCutMarker;
        message = kept;
    }
    vs::Ref msg = decode_text(message);
    if (!msg) return;
    // Without a prefix the head rebuilds "Code: N. " from the chosen code; with one, the caller's
    // prefix replaces it. Only the exception's text gets the head; the message attribute holds the
    // message alone.
    vs::Ref head = prefix.empty() ? vs::Ref::steal(PyUnicode_FromFormat("Code: %ld. ", code)) : decode_text(prefix);
    if (!head) return;
    vs::Ref text = vs::Ref::steal(PyUnicode_Concat(head.get(), msg.get()));
    if (!text) return;
    vs::Ref exc = vs::Ref::steal(PyObject_CallOneArg(s.error_class, text.get()));
    vs::Ref code_obj = vs::Ref::steal(PyLong_FromLong(code));
    if (!exc || !code_obj || PyObject_SetAttrString(exc.get(), "code", code_obj.get()) < 0 ||
        PyObject_SetAttrString(exc.get(), "message", msg.get()) < 0 ||
        PyObject_SetAttrString(exc.get(), "name", name.get()) < 0)
        return;
    PyErr_SetObject(s.error_class, exc.get());
}

}  // namespace

// The namespace gives the class defaults of code 0, message "" and name None, which an instance
// shows until raise sets its own. Py_XSETREF releases any class stored by an earlier call.
bool add_error_class(PyObject* module) {
    vs::Ref ns = vs::Ref::steal(PyDict_New());
    vs::Ref zero = vs::Ref::steal(PyLong_FromLong(0));
    vs::Ref empty = vs::Ref::steal(PyUnicode_FromString(""));
    if (!ns || !zero || !empty || PyDict_SetItemString(ns.get(), "code", zero.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "message", empty.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "name", Py_None) < 0)
        return false;
    vs::Ref cls = vs::Ref::steal(
        PyErr_NewExceptionWithDoc("vestry.client.ClickHouseError", kErrorDoc, PyExc_Exception, ns.get()));
    if (!cls || PyModule_AddObjectRef(module, "ClickHouseError", cls.get()) < 0) return false;
    State* s = state_of(module);
    Py_XSETREF(s->error_class, cls.release());
    // Derived from ConnectionError, so a handler for ConnectionError also catches it.
    vs::Ref unknown = vs::Ref::steal(PyErr_NewExceptionWithDoc("vestry.client.OutcomeUnknownError", kUnknownOutcomeDoc,
                                                               PyExc_ConnectionError, nullptr));
    if (!unknown || PyModule_AddObjectRef(module, "OutcomeUnknownError", unknown.get()) < 0) return false;
    Py_XSETREF(s->unknown_outcome_class, unknown.release());
    return true;
}

void raise_server_error(const State& s, std::string_view text, std::string_view fallback_prefix, bool cut,
                        std::string_view header_code) {
    long code = 0, from_header = 0;
    // A valid header code wins over the code in the text: header "60" with text "Code: 0. x"
    // raises code 60. When the text does not parse, the header's code is used, or 0 without one.
    const bool have_header = parse_code(trim(header_code), from_header);
    std::string_view message;
    if (parse(text, code, message)) {
        raise(s, have_header ? from_header : code, message, {}, cut);
        return;
    }
    raise(s, from_header, trim(text), fallback_prefix, cut);
}

bool find_tagged_error(std::string_view body, std::string_view tag, std::string_view& text) {
    // An empty tag would make the markers match any "__exception__" text.
    if (tag.empty()) return false;
    constexpr std::string_view kMarker = "__exception__";
    const std::string_view end = trim(body);
    // The closing marker ends the body: "<size> <tag>__exception__".
    if (end.size() < tag.size() + kMarker.size() || end.substr(end.size() - kMarker.size()) != kMarker ||
        end.substr(end.size() - kMarker.size() - tag.size(), tag.size()) != tag)
        return false;
    const std::string opening = std::string(kMarker) + std::string(tag);
    // rfind takes the opening closest to the closing marker. Example with tag "ab": the end
    // "__exception__ab\r\nCode: 1. boom\n14 ab__exception__" gives inner "\r\nCode: 1. boom\n14 ",
    // which the steps below reduce to "Code: 1. boom".
    const size_t start = end.rfind(opening);
    if (start == std::string_view::npos) return false;
    std::string_view inner = end.substr(start + opening.size(), end.size() - kMarker.size() - tag.size() - start - opening.size());
    // Drop the size before the closing tag ("\n123 "), then the line breaks around the text.
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
    while (!inner.empty() && is_digit(inner.back())) inner.remove_suffix(1);
    text = trim(inner);
    return !text.empty();
}

size_t find_trailing_error(std::string_view body) {
    // The appended text is one exception message; looking further back than this would only find
    // look-alikes inside the data.
    constexpr size_t kWindow = 1 << 16;
    const size_t from = body.size() > kWindow ? body.size() - kWindow : 0;
    std::string_view tail = body.substr(from);
    // The next search starts one byte before the last hit; when a hit is at 0 the loop stops
    // instead of wrapping at - 1 around.
    for (size_t at = tail.rfind("Code: "); at != std::string_view::npos; at = at ? tail.rfind("Code: ", at - 1) : std::string_view::npos) {
        long code;
        std::string_view message;
        // A parsed "Code: " counts only when its message names an Exception; the returned offset
        // is within the whole body, not the tail.
        if (parse(tail.substr(at), code, message) && message.find("Exception") != std::string_view::npos)
            return from + at;
    }
    return std::string_view::npos;
}

}  // namespace client
