// Exception plumbing for clean-up steps that run while another exception is on its way out, so that
// they chain exactly as a `finally:` block of Python code would.
#pragma once
#include <support.hpp>

namespace pool {

// The exception currently being raised, taken aside (normalized, with its traceback) while clean-up
// runs; restore() raises it again. Dropped if never restored.
class Pending {
public:
    Pending() noexcept {
        PyErr_Fetch(&type_, &value_, &tb_);
        PyErr_NormalizeException(&type_, &value_, &tb_);
        if (value_ && tb_) PyException_SetTraceback(value_, tb_);
    }
    ~Pending() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    PyObject* value() const noexcept { return value_; }
    void restore() noexcept {
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

// Makes `exc` the exception being handled (what sys.exception() returns) for the life of the scope,
// as the interpreter does inside an except or finally block: anything raised meanwhile gets it as
// __context__. A null or non-exception `exc` changes nothing.
class Handling {
public:
    explicit Handling(PyObject* exc) noexcept {
        if (!exc || !PyExceptionInstance_Check(exc)) return;
        active_ = true;
        saved_ = PyErr_GetHandledException();
        PyErr_SetHandledException(exc);
    }
    ~Handling() {
        if (!active_) return;
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    bool active_ = false;
    PyObject* saved_ = nullptr;
};

// A StopIteration leaving a hand-out or release step becomes RuntimeError, as it does when it
// leaves a generator (the borrowing contexts behave like generator-based ones).
inline void stop_iteration_to_runtime_error() {
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) vs::compat::raise_from_pending(PyExc_RuntimeError, "generator raised StopIteration");
}

// obj.name() and obj.name(arg), looked up on the object at each call as Python code does.
inline vs::Ref call_method(PyObject* obj, PyObject* name) {
    PyObject* args[] = {obj};
    return vs::Ref::steal(PyObject_VectorcallMethod(name, args, 1, nullptr));
}
inline vs::Ref call_method(PyObject* obj, PyObject* name, PyObject* arg) {
    PyObject* args[] = {obj, arg};
    return vs::Ref::steal(PyObject_VectorcallMethod(name, args, 2, nullptr));
}
inline vs::Ref call(PyObject* callable, PyObject* arg) { return vs::Ref::steal(PyObject_CallOneArg(callable, arg)); }
inline vs::Ref attr(PyObject* obj, PyObject* name) { return vs::Ref::steal(PyObject_GetAttr(obj, name)); }

// The failure of a function whose module the collector cleared while breaking a cycle.
inline PyObject* gone() {
    PyErr_SetString(PyExc_ReferenceError, "the vestry.pool module of this function is gone");
    return nullptr;
}

// next(iterator), with the built-in's errors.
vs::Ref next_of(PyObject* iterator);

}  // namespace pool
