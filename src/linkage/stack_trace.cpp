// Native stack traces for the runtime errors of objects.
#include <vorn/linkage.hpp>

#include <backward.hpp>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace vorn {

std::string stack_trace_text() {
  // Any value of the variable, an empty one included, skips capture and symbol resolution and
  // returns this fixed text instead of a trace.
  if (std::getenv("XX_DISABLE_STACKTRACE") != nullptr) {
    return "(stacktrace disabled: XX_DISABLE_STACKTRACE)";
  }
  backward::StackTrace trace;
  // At most 32 frames are captured, beginning at this call.
  trace.load_here(32);
  backward::Printer printer;
  printer.snippet = true;
  // Plain text with source snippets around each frame, but no colour codes, addresses or
  // object-file names.
  printer.color_mode = backward::ColorMode::never;
  printer.address = false;
  printer.object = false;
  printer.inliner_context_size = 5;
  printer.trace_context_size = 7;
  // Frames in capture order, innermost first.
  backward::TraceResolver resolver;
  resolver.load_stacktrace(trace);
  std::vector<backward::ResolvedTrace> frames;
  frames.reserve(trace.size());
  for (std::size_t i = 0; i < trace.size(); ++i) frames.push_back(resolver.resolve(trace[i]));
  std::ostringstream out;
  printer.print(frames.begin(), frames.end(), out, trace.thread_id());
  return out.str();
}

}  // namespace vorn
