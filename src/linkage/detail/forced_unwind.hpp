// Catch-alls and threads that the interpreter ends at exit.
#pragma once

#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace vorn {

// Runs `body`; when it throws, runs `on_error` inside the handler (where the exception is current)
// and returns its result. A thread that the interpreter ends at exit (a daemon thread asking for
// the interpreter lock after finalisation began) unwinds with a forced-unwind exception: that one
// passes untouched, or the runtime would abort the process. Forced unwinding has no exception
// object, so its handler binds a reference to null by design: the null check is off here.
template <class Body, class OnError>
__attribute__((no_sanitize("null"))) decltype(auto) catch_all_but_unwind(Body&& body, OnError&& on_error) {
  try {
    return std::forward<Body>(body)();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    return std::forward<OnError>(on_error)();
  }
}

}  // namespace vorn
