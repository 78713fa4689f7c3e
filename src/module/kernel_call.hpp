// Calls from Python into the kernel that may run Python code (trait functions, UI callbacks,
// store hooks) while kernel frames below still use the thread's processors.
#pragma once

#include <vorn/common.hpp>
#include "linkage/detail/forced_unwind.hpp"

#include <pybind11/detail/exception_translation.h>

#include <utility>

namespace vorn::bind {

// Drops the keep-alive references of processors no longer on the thread's stack (defined with
// the processor bindings).
void prune_entered();

// Marks a call from Python into the kernel on this thread. A processor that Python code ends
// during such a call (a getter, a setter, a verifier, a UI callback) is released only when the
// outermost call returns: the kernel frames below may still use it and its cache.
class KernelCall {
 public:
  KernelCall() noexcept { ++t_depth; }
  ~KernelCall() {
    if (--t_depth != 0 || !t_prune_pending || Py_IsFinalizing()) return;
    t_prune_pending = false;
    prune_entered();
  }
  KernelCall(const KernelCall&) = delete;
  KernelCall& operator=(const KernelCall&) = delete;

  static bool in_progress() noexcept { return t_depth > 0; }
  static void prune_later() noexcept { t_prune_pending = true; }

 private:
  static inline thread_local int t_depth __attribute__((tls_model("initial-exec"))) = 0;
  static inline thread_local bool t_prune_pending __attribute__((tls_model("initial-exec"))) = false;
};

// The extra argument of a binding whose call may run Python code that ends processors.
using kernel_call = py::call_guard<KernelCall>;

// Runs `body` as a kernel call of a hand-written CPython entry point (a slot or a plain method):
// a C++ exception becomes the Python error the binding layer would raise, and `failure` is
// returned.
template <class R, class Body>
R python_entry(R failure, Body&& body) {
  KernelCall call;
  return catch_all_but_unwind(std::forward<Body>(body), [&] {
    py::detail::try_translate_exceptions();
    return failure;
  });
}

}  // namespace vorn::bind
