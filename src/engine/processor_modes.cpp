// The eight mode classes: which trait-processor operations they call, and how they prepare
// assigned values (conversion and checking).
#include "engine/detail/processor_modes.hpp"
#include <vorn/cache.hpp>
#include <vorn/linkage.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include "engine/detail/trait_processor.hpp"

namespace vorn {

namespace {

// A value counts as empty when it is Python None or the linkage's xnone object;
// prepare_value_by_mode returns such values without converting or checking them.
bool is_empty(const py::object& value) { return value.is_none() || value.ptr() == PyLinkage::xnone_ptr(); }

// When the trait's data type is the xnone object, every value passes; otherwise Python's
// isinstance against that type decides.
bool is_instance_of_data_type(const BTrait& trait, const py::object& value) {
  if (trait.data_type().ptr() == PyLinkage::xnone_ptr()) return true;  // no data type: any value
  int r = PyObject_IsInstance(value.ptr(), trait.data_type().ptr());
  // PyObject_IsInstance returns -1 with a Python error set; rethrowing it as error_already_set
  // carries that error to the caller instead of treating it as false.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// On graph, conversion reads values that must not become dependencies of the running getter.
py::object convert_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& trait, const py::object& value) {
  // The scope is RAII, so dependency recording resumes even when from_any throws.
  UpwardDepsOffScope scope(p);
  return obj.from_any(trait, value);
}

}  // namespace

// ---- the strategy, off or on graph ----

template <bool OnGraph>
void GraphStrategy<OnGraph>::invalidate_value(BTraitable& obj, const BTrait& t, const py::tuple* args) {
  // The branch is resolved at compile time, so each instantiation only calls its own on- or
  // off-graph processor operation.
  if constexpr (OnGraph) {
    t.checked_proc().invalidate_value_on_graph(*this, obj, t, args);
  } else {
    t.checked_proc().invalidate_value_off_graph(*this, obj, t, args);
  }
}

template <bool OnGraph>
py::object GraphStrategy<OnGraph>::get_value(BTraitable& obj, const BTrait& t, const py::tuple* args) {
  if constexpr (OnGraph) return t.checked_proc().get_value_on_graph(*this, obj, t, args);
  return t.checked_proc().get_value_off_graph(*this, obj, t, args);
}

// Off graph, choices and style sheets are computed on every read.
template <bool OnGraph>
py::object GraphStrategy<OnGraph>::get_choices(BTraitable& obj, const BTrait& t) {
  if constexpr (OnGraph) return t.checked_proc().get_choices_on_graph(*this, obj, t);
  return t.wrapper_f_choices(obj);
}

template <bool OnGraph>
py::object GraphStrategy<OnGraph>::get_style_sheet(BTraitable& obj, const BTrait& t) {
  if constexpr (OnGraph) return t.checked_proc().get_style_sheet_on_graph(*this, obj, t);
  return t.wrapper_f_style_sheet(obj);
}

// The strategy passes values through unchanged; conversion and checking are done by
// prepare_value_by_mode from the processor mode bits.
template <bool OnGraph>
py::object GraphStrategy<OnGraph>::prepare_value(BTraitable&, const BTrait&, const py::object& value) {
  return value;
}

template <bool OnGraph>
py::object GraphStrategy<OnGraph>::raw_set_value(BTraitable& obj, const BTrait& t, const py::object& value,
                                                 const py::tuple* args) {
  if constexpr (OnGraph) return t.checked_proc().set_value_on_graph(*this, obj, t, value, args);
  return t.checked_proc().set_value_off_graph(*this, obj, t, value, args);
}

// Dependencies are recorded on graph only (off graph: none).
template <bool OnGraph>
py::dict GraphStrategy<OnGraph>::find_dependencies(BTraitable& obj, const BTrait& t, const py::dict& classes) {
  // On graph the cache holding the recorded links answers; off graph the base implementation is
  // used.
  if constexpr (OnGraph) return cache()->find_dependencies(obj, t, classes);
  return BTraitableProcessor::find_dependencies(obj, t, classes);
}

// Both variants are instantiated here, which lets the template member definitions stay in this
// source file.
template class GraphStrategy<false>;
template class GraphStrategy<true>;

// ---- value preparation ----

py::object prepare_value_by_mode(BTraitableProcessor& p, BTraitable& obj, const BTrait& t, const py::object& value,
                                 ProcessorMode mode) {
  if (is_empty(value)) return value;
  py::object prepared = value;
  if (any(mode & BTraitableProcessor::CONVERT_VALUES)) {
    // Off graph, every non-empty value goes through from_any, even one already of the data type.
    if (!any(mode & BTraitableProcessor::ON_GRAPH)) {
      prepared = obj.from_any(t, value);
    } else if (is_instance_of_data_type(t, value)) {
      // Example: with CONVERT_VALUES | ON_GRAPH | DEBUG and a value already of the data type, this
      // return skips both conversion and the DEBUG check below.
      return value;
    } else {
      prepared = convert_on_graph(p, obj, t, value);
    }
  }
  // The check sees the converted value; with DEBUG alone (no CONVERT_VALUES) the original value is
  // checked.
  if (any(mode & BTraitableProcessor::DEBUG)) BTraitableProcessor::check_value(obj, t, prepared);
  return prepared;
}

}  // namespace vorn
