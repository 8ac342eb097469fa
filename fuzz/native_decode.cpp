// Native bodies, as any server or peer may send them: decoded whole (native::decode) and fed to a
// StreamDecoder in two pieces cut where the input says, as the client does while a response arrives.
// Both must agree: a cut in the middle of a block may not change whether the body decodes, nor what
// it decodes to. Rows that decode and encode again (native::encode) must decode the same once more.
#include "python_host.hpp"

#include "native/codec.hpp"
#include "native/python_types.hpp"

#include <string>
#include <vector>

bool fuzz_target_ready() { return true; }  // the decoder imports what it needs on first use

namespace {

vs::Ref repr_of(PyObject* rows) {
    vs::Ref text = vs::Ref::steal(PyObject_Repr(rows));
    if (!text) fuzz::fail("repr of the rows");
    return text;
}

}  // namespace

// What decoded values are made of, as the client module keeps them in its state: one set for the run.
native::Classes g_classes{};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, data + size};
    // The first two bytes say where the streaming pass cuts the body, and their top bit whether its
    // column types come in the binary encoding (as current servers send them when asked); the rest
    // is the body.
    const unsigned hint = unsigned(in.byte()) << 8 | in.byte();
    const bool binary_types = hint & 0x8000;
    const std::string_view body(reinterpret_cast<const char*>(in.p), static_cast<size_t>(in.end - in.p));
    const size_t cut = hint % (body.size() + 1);

    vs::Ref rows = vs::Ref::steal(PyList_New(0)), names = vs::Ref::steal(PyList_New(0)),
            types = vs::Ref::steal(PyList_New(0));
    if (!rows || !names || !types) fuzz::fail("lists");
    const bool whole_ok = native::decode(body, rows.get(), names.get(), types.get(), g_classes, binary_types);
    fuzz::check_outcome(whole_ok, "native::decode");
    if (!whole_ok && PyList_GET_SIZE(rows.get()) != 0) fuzz::fail("native::decode failed and left rows behind");
    if (PyList_GET_SIZE(names.get()) != PyList_GET_SIZE(types.get())) fuzz::fail("as many names as types");

    vs::Ref streamed = vs::Ref::steal(PyList_New(0));
    if (!streamed) fuzz::fail("list");
    bool stream_ok;
    {
        native::StreamDecoder decoder(streamed.get(), g_classes);
        decoder.set_binary_types(binary_types);
        std::string buffer(body.substr(0, cut));
        size_t used = 0;
        stream_ok = decoder.feed(buffer, false, used);
        if (stream_ok) {
            if (used > buffer.size()) fuzz::fail("feed used more than it was given");
            buffer.erase(0, used);
            buffer.append(body.substr(cut));
            stream_ok = decoder.feed(buffer, true, used);
            if (stream_ok && used != buffer.size()) fuzz::fail("a last feed that succeeds uses everything");
        }
        fuzz::check_outcome(stream_ok, "StreamDecoder::feed");
    }
    if (whole_ok != stream_ok) fuzz::fail("decoding whole and in two pieces disagree on success");
    if (!whole_ok) return 0;
    // repr, not ==: a NaN is unequal to itself.
    vs::Ref a = repr_of(rows.get()), b = repr_of(streamed.get());
    if (PyUnicode_Compare(a.get(), b.get()) != 0) fuzz::fail("decoding whole and in two pieces give other rows");

    // What was decoded, encoded again for the same columns, decodes to the same rows.
    std::vector<std::string> column_names, column_types;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(names.get()); ++k) {
        const char* name = PyUnicode_AsUTF8(PyList_GET_ITEM(names.get(), k));
        const char* type = PyUnicode_AsUTF8(PyList_GET_ITEM(types.get(), k));
        if (!name || !type) {  // a name that is not UTF-8 (read with surrogateescape)
            PyErr_Clear();
            return 0;
        }
        column_names.emplace_back(name);
        column_types.emplace_back(type);
    }
    if (column_names.empty()) return 0;
    std::string again;
    const bool encoded = native::encode(rows.get(), column_names, column_types, again, g_classes);
    fuzz::check_outcome(encoded, "native::encode");
    if (!encoded) return 0;
    vs::Ref rows2 = vs::Ref::steal(PyList_New(0)), names2 = vs::Ref::steal(PyList_New(0)),
            types2 = vs::Ref::steal(PyList_New(0));
    if (!rows2 || !names2 || !types2) fuzz::fail("lists");
    const bool ok = native::decode(again, rows2.get(), names2.get(), types2.get(), g_classes);
    fuzz::check_outcome(ok, "native::decode of what native::encode wrote");
    if (!ok) fuzz::fail("what native::encode wrote does not decode");
    vs::Ref c = repr_of(rows2.get());
    if (PyUnicode_Compare(a.get(), c.get()) != 0) fuzz::fail("decoded, encoded and decoded again: other rows");
    return 0;
}
