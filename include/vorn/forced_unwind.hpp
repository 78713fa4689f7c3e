// Catch-alls and threads that the interpreter ends at exit.
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
// A thread that the interpreter ends at exit (a daemon thread asking for the interpreter lock after
// finalisation began) unwinds with a forced-unwind exception: every catch-all must let it pass,
// or the runtime aborts the process. Put this just before a `catch (...)` that does not rethrow.
#define VORN_PASS_FORCED_UNWIND \
  catch (abi::__forced_unwind&) { throw; }
#else
#define VORN_PASS_FORCED_UNWIND
#endif
