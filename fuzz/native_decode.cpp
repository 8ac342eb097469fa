// Native bodies, as any server or peer may send them: decoded whole (native::decode) and fed to a
// StreamDecoder in two pieces cut where the input says, as the client does while a response arrives.
// Both must agree: a cut in the middle of a block may not change whether the body decodes, nor what
// it decodes to.
#include "python_host.hpp"

#include "native/codec.hpp"

#include <string>

bool fuzz_target_ready() { return true; }  // the decoder imports what it needs on first use

namespace {

vs::Ref repr_of(PyObject* rows) {
    vs::Ref text = vs::Ref::steal(PyObject_Repr(rows));
    if (!text) fuzz::fail("repr of the rows");
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, data + size};
    // The first two bytes say where the streaming pass cuts the body; the rest is the body.
    const unsigned hint = unsigned(in.byte()) << 8 | in.byte();
    const std::string_view body(reinterpret_cast<const char*>(in.p), static_cast<size_t>(in.end - in.p));
    const size_t cut = hint % (body.size() + 1);

    vs::Ref rows = vs::Ref::steal(PyList_New(0)), names = vs::Ref::steal(PyList_New(0)),
            types = vs::Ref::steal(PyList_New(0));
    if (!rows || !names || !types) fuzz::fail("lists");
    const bool whole_ok = native::decode(body, rows.get(), names.get(), types.get());
    fuzz::check_outcome(whole_ok, "native::decode");
    if (!whole_ok && PyList_GET_SIZE(rows.get()) != 0) fuzz::fail("native::decode failed and left rows behind");
    if (PyList_GET_SIZE(names.get()) != PyList_GET_SIZE(types.get())) fuzz::fail("as many names as types");

    vs::Ref streamed = vs::Ref::steal(PyList_New(0));
    if (!streamed) fuzz::fail("list");
    bool stream_ok;
    {
        native::StreamDecoder decoder(streamed.get());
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
    if (whole_ok) {
        // repr, not ==: a NaN is unequal to itself.
        vs::Ref a = repr_of(rows.get()), b = repr_of(streamed.get());
        if (PyUnicode_Compare(a.get(), b.get()) != 0) fuzz::fail("decoding whole and in two pieces give other rows");
    }
    return 0;
}
