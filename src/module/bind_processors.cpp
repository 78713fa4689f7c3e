// Python registration of BTraitableProcessor, BTraitableProcessorSetValueTracker and UpwardDepsOff.
#include "module/bindings.hpp"
#include "module/kernel_call.hpp"

#include <vorn/cache.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace vorn::bind {

namespace {

template <class P>
P& usable(P& p) {
  p.check_caches_alive();
  return p;
}

// Processors entered from Python stay alive while they are on the thread's stack.
void enter(const py::object& self) {
  auto& p = self.cast<BTraitableProcessor&>();
  p.check_caches_alive();
  p.begin_using();
  ThreadContext::current_context().entered.push_back(self);
}

}  // namespace

// Drops the keep-alive references of processors no longer on the stack. While a call into the
// kernel is in progress on this thread (this one comes from Python code that it runs), the kernel
// frames below may still use them: they are dropped when the outermost call returns.
void prune_entered() {
  if (KernelCall::in_progress()) {
    KernelCall::prune_later();
    return;
  }
  ThreadContext& ctx = ThreadContext::current_context();
  auto on_stack = [&](const BTraitableProcessor* p) {
    return std::count(ctx.processors.begin(), ctx.processors.end(), p);
  };
  for (std::size_t i = ctx.entered.size(); i-- > 0;) {
    auto* p = ctx.entered[i].cast<BTraitableProcessor*>();
    const auto& running = p->exec_stack();
    if (!running.empty() && running.back()->is_getter_guarded()) continue;  // a getter runs under it
    long entered = 0;
    for (const py::object& o : ctx.entered) entered += o.cast<const BTraitableProcessor*>() == p ? 1 : 0;
    if (entered > on_stack(p)) ctx.entered.erase(ctx.entered.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

namespace {

void leave(BTraitableProcessor& p) {
  try {
    p.end_using();
  } catch (...) {
    prune_entered();
    throw;
  }
  prune_entered();
}

// A new processor made from the current one keeps it (and so its cache) alive.
py::object owned(BTraitableProcessor::Owned made, const py::object& parent) {
  py::object result = py::cast(made.get(), py::return_value_policy::take_ownership);
  made.release();  // the Python object owns it now
  py::detail::keep_alive_impl(result, parent);
  return result;
}

// A mode setting is -1 (keep the current processor's bit), 0 (clear it) or 1 (set it); any other
// number is a caller's mistake (such as a bool or a count in the wrong place), refused rather than
// read as "clear".
void check_mode_setting(const char* name, int value) {
  if (value < -1 || value > 1) {
    throw py::value_error(
        fmt::format("BTraitableProcessor.create: {} must be -1 (keep), 0 (off) or 1 (on), not {}", name, value));
  }
}

py::object current_object() { return BTraitableProcessor::python_object(BTraitableProcessor::current()); }

// An UpwardDepsOff opened from Python keeps the processor whose stack it uses.
void open_upward_deps_off(UpwardDepsOff& u) {
  py::object processor = current_object();
  u.begin_using();
  u.keep_processor(std::move(processor));
}

}  // namespace

void bind_processors(py::module_& m) {
  py::class_<BTraitableProcessor> proc(m, "BTraitableProcessor");
  proc.def_property_readonly_static("PLAIN", [](py::object) { return bits(BTraitableProcessor::PLAIN); })
      .def_property_readonly_static("DEBUG", [](py::object) { return bits(BTraitableProcessor::DEBUG); })
      .def_property_readonly_static("CONVERT_VALUES",
                                    [](py::object) { return bits(BTraitableProcessor::CONVERT_VALUES); })
      .def_property_readonly_static("ON_GRAPH", [](py::object) { return bits(BTraitableProcessor::ON_GRAPH); })
      .def_static(
          "create",
          [](int on_graph, int convert_values, int debug, bool use_parent_cache, bool use_default_cache,
             bool share_values) {
            check_mode_setting("on_graph", on_graph);
            check_mode_setting("convert_values", convert_values);
            check_mode_setting("debug", debug);
            py::object parent = current_object();
            BTraitableProcessor::Owned made =
                BTraitableProcessor::create(on_graph, convert_values, debug, use_parent_cache, use_default_cache);
            if (share_values) made->share_values();
            return owned(std::move(made), parent);
          },
          "Create a new BTraitableProcessor based on parameters", py::arg("on_graph"), py::arg("convert_values"),
          py::arg("debug"), py::arg("use_parent_cache"), py::arg("use_default_cache"), py::kw_only(),
          py::arg("share_values") = false)
      .def_static("create_interactive",
                  [] { return owned(BTraitableProcessor::create_interactive(), current_object()); })
      .def_static("create_root", [] { return owned(BTraitableProcessor::create_root(), current_object()); })
      .def_static(
          "change_mode",
          [](int convert_values, int debug, bool use_default_cache) {
            py::object parent = current_object();
            return owned(BTraitableProcessor::change_mode(convert_values, debug, use_default_cache), parent);
          },
          "Change the current BTraitableProcessor based on parameters")
      .def_static("current", [] { return current_object(); })
      .def(
          "cache", [](const BTraitableProcessor& p) { return usable(p).cache(); },
          py::return_value_policy::reference_internal)
      .def(
          "default_cache", [](const BTraitableProcessor& p) { return usable(p).default_cache(); },
          py::return_value_policy::reference_internal)
      .def("begin_using", [](const py::object& self) { enter(self); })
      .def("end_using", [](BTraitableProcessor& p) { leave(p); })
      .def("__enter__",
           [](const py::object& self) {
             enter(self);
             return self;
           })
      .def("__exit__", [](BTraitableProcessor& p, const py::args&) { leave(p); })
      .def("flags", [](const BTraitableProcessor& p) { return bits(p.flags()); })
      .def("share_object", [](BTraitableProcessor& p, BTraitable* obj, bool accept,
                              bool replace) { return usable(p).share_object(require(obj, "object"), accept, replace); })
      .def("export_nodes", [](BTraitableProcessor& p) { usable(p).export_nodes(); })
      .def("find_dependencies",
           [](BTraitableProcessor& p, BTraitable* obj, const BTrait* t, const py::dict& classes) {
             return usable(p).find_dependencies(require(obj, "object"), require(t, "trait"), classes);
           })
      .def("__repr__", &BTraitableProcessor::repr);

  py::class_<BTraitableProcessorSetValueTracker, BTraitableProcessor>(m, "BTraitableProcessorSetValueTracker")
      .def(py::init([] { return new BTraitableProcessorSetValueTracker(); }))
      .def("tracked_objects", &BTraitableProcessorSetValueTracker::tracked_objects)
      .def("clear", &BTraitableProcessorSetValueTracker::clear)
      .def("update", [](BTraitableProcessorSetValueTracker& t, const BTraitableProcessorSetValueTracker* other) {
        t.update(require(other, "tracker"));
      });

  py::class_<UpwardDepsOff>(m, "UpwardDepsOff")
      .def(py::init<>())
      .def("begin_using", [](UpwardDepsOff& u) { open_upward_deps_off(u); })
      .def("end_using", &UpwardDepsOff::end_using)
      .def("__enter__",
           [](const py::object& self) {
             open_upward_deps_off(self.cast<UpwardDepsOff&>());
             return self;
           })
      .def("__exit__", [](UpwardDepsOff& u, const py::args&) { u.end_using(); });
}

}  // namespace vorn::bind
