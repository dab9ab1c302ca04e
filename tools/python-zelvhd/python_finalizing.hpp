// Whether the interpreter is shutting down: Py_IsFinalizing() is public from CPython 3.13
// on, and was private (_Py_IsFinalizing(), removed in 3.13) before.
#ifndef ZEL_PYTHON_PYTHON_FINALIZING_HPP
#define ZEL_PYTHON_PYTHON_FINALIZING_HPP

#include <Python.h>

namespace zel_python {

inline bool python_is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace zel_python

#endif  // ZEL_PYTHON_PYTHON_FINALIZING_HPP
