// native::encode: rows of Python values into one Native body for INSERT ... FORMAT Native.
#include "codec.hpp"
#include "errors.hpp"
#include "values.hpp"
#include "writer.hpp"

#include <memory>
#include <new>

namespace native {
namespace {

// Rows per block in encode; every block but the last holds exactly this many.
constexpr size_t kBlockRows = RowsEncoder::kBlockRows;

}  // namespace

// Turns an iterable of rows into Native blocks: start parses the types and opens the iterator,
// then each next_block moves up to limit rows into per-column buffers and writes them as one
// block.
class RowsEncoder::Impl {
public:
    // Only references are kept, so names, types and classes must outlive the Impl.
    Impl(const std::vector<std::string>& names, const std::vector<std::string>& types, Classes& classes)
        : names_(names), types_(types), classes_(classes) {}

    bool start(PyObject* rows) {
        if (names_.size() != types_.size()) {
            PyErr_SetString(PyExc_ValueError, "the column names and types differ in number");
            return false;
        }
        for (size_t k = 0; k < types_.size(); ++k) {
            auto t = parse_type(types_[k], classes_);
            if (!t) {
                add_context("column '%s'", names_[k].c_str());
                return false;
            }
            parsed_.push_back(std::move(t));
        }
        it_ = vs::Ref::steal(PyObject_GetIter(rows));
        if (!it_) {
            // A TypeError is replaced by one naming the type of rows; other errors pass through
            // unchanged.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "rows must be an iterable of sequences, not %s", vs::type_name(rows));
            return false;
        }
        columns_.resize(names_.size());
        return true;
    }

    // If the iterator ends exactly at limit rows, ended stays false; the next call then reads
    // nothing, writes nothing and sets ended.
    bool next_block(std::string& body, size_t limit, bool& ended) {
        ended = false;
        while (held_ < limit) {
            vs::Ref row = vs::Ref::steal(PyIter_Next(it_.get()));
            if (!row) {
                // PyIter_Next returns null both at the end and on error; only a pending exception
                // tells them apart.
                if (PyErr_Occurred()) return false;
                ended = true;
                break;
            }
            if (!take(row.get())) return false;
        }
        Out out(body);
        return flush(out);
    }

    size_t written() const { return written_; }

    // Sized from the first block when the rows tell their number, the body is allocated once instead
    // of doubling, where every doubling copies it into fresh pages that the system must clear first.
    void reserve_for(PyObject* rows, std::string& body) {
        const Py_ssize_t hint = PyObject_LengthHint(rows, 0);
        if (hint < 0) {
            PyErr_Clear();
            return;
        }
        const size_t total = static_cast<size_t>(hint);
        // A hint of 0, or one not above the rows already written, reserves nothing.
        if (total <= written_) return;
        // Bytes per row so far, times the expected rows, plus a tenth: 2,000,000 bytes over 10,000
        // rows with a hint of 1,000,000 reserves 220,000,000 bytes.
        const double estimate = static_cast<double>(body.size()) / static_cast<double>(written_) *
                                static_cast<double>(total) * 1.1;
        constexpr double kMostReserved = static_cast<double>(size_t{1} << 33);
        try {
            body.reserve(static_cast<size_t>(estimate < kMostReserved ? estimate : kMostReserved));
        } catch (const std::exception&) {
            // A hint too large to honour only loses the head start.
        }
    }

private:
    const std::vector<std::string>& names_;
    const std::vector<std::string>& types_;
    Classes& classes_;
    vs::Ref it_;
    std::vector<std::unique_ptr<Type>> parsed_;
    std::vector<Values> columns_;  // the block's values, column by column (owned: a row list may change
                                   // under us while a converter runs Python code)
    size_t held_ = 0;              // rows in the current block
    size_t written_ = 0;           // rows of earlier blocks

    bool take(PyObject* row) {
        size_t index = written_ + held_;
        // str and bytes pass PySequence_Check but would be split into characters or bytes, so they
        // are refused along with dicts and non-sequences.
        if (PyUnicode_Check(row) || PyBytes_Check(row) || PyDict_Check(row) || !PySequence_Check(row)) {
            PyErr_Format(PyExc_TypeError, "row %zu: expected a sequence of %zu values, got %s", index, names_.size(),
                         vs::type_name(row));
            return false;
        }
        // PySequence_Fast gives a list or tuple whose item array can be read directly.
        vs::Ref seq = vs::Ref::steal(PySequence_Fast(row, "expected a sequence"));
        if (!seq) {
            add_context("row %zu", index);
            return false;
        }
        size_t len = static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.get()));
        if (len != names_.size()) {
            PyErr_Format(PyExc_ValueError, "row %zu has %zu values for %zu columns", index, len, names_.size());
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(seq.get());
        for (size_t k = 0; k < len; ++k) columns_[k].push(items[k]);
        ++held_;
        return true;
    }

    bool flush(Out& out_) {
        size_t n = held_;
        if (n == 0) return true;
        // A block is the column count and the row count, then for each column its name, type,
        // prefix and values.
        out_.varint(names_.size());
        out_.varint(n);
        for (size_t k = 0; k < names_.size(); ++k) {
            out_.bytes(names_[k].data(), names_[k].size());
            out_.bytes(types_[k].data(), types_[k].size());
            write_prefix(out_, *parsed_[k]);
            size_t bad = 0;
            if (!write_column(out_, *parsed_[k], columns_[k].data(), n, bad)) {
                // bad counts from the block's start, so with 20,000 earlier rows a bad of 3
                // reports row 20003.
                add_context("row %zu, column '%s' (%s)", written_ + bad, names_[k].c_str(), types_[k].c_str());
                return false;
            }
            columns_[k].clear();
        }
        // The counters move only after every column is written, so a failure leaves them
        // unchanged.
        held_ = 0;
        written_ += n;
        return true;
    }
};

RowsEncoder::RowsEncoder(const std::vector<std::string>& names, const std::vector<std::string>& types,
                         Classes& classes)
    : impl_(std::make_unique<Impl>(names, types, classes)) {}
// Defined here, where Impl is complete, as the unique_ptr's deleter requires.
RowsEncoder::~RowsEncoder() = default;

// Only std::bad_alloc is caught here, and it becomes MemoryError.
bool RowsEncoder::start(PyObject* rows) {
    try {
        return impl_->start(rows);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

bool RowsEncoder::next_block(std::string& out, size_t limit, bool& ended) {
    try {
        return impl_->next_block(out, limit, ended);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

size_t RowsEncoder::rows_written() const { return impl_->written(); }

bool encode(PyObject* rows, const std::vector<std::string>& names, const std::vector<std::string>& types,
            std::string& out, Classes& classes) {
    // The body is emptied first and again on failure, so a false result never leaves a partial
    // body.
    out.clear();
    try {
        RowsEncoder::Impl encoder(names, types, classes);
        bool ok = encoder.start(rows), ended = false;
        // Rows are gathered and written in blocks, so a long generator is never held in memory whole.
        while (ok && !ended) {
            ok = encoder.next_block(out, kBlockRows, ended);
            // Every block but the last is full, so written() equals kBlockRows only after the
            // first block, and the body is reserved at most once.
            if (ok && !ended && encoder.written() == kBlockRows) encoder.reserve_for(rows, out);
        }
        if (ok) return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    out.clear();
    return false;
}

}  // namespace native
