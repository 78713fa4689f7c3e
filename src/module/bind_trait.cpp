// Python registration of BTrait.
#include "module/bindings.hpp"

#include <vorn/linkage.hpp>
#include <vorn/trait.hpp>

namespace vorn::bind {

namespace {
// A null py::object converts to false, so a null handle from name() reads in Python as None rather
// than as an invalid object.
py::object or_none(const py::object& o) { return o ? o : py::none(); }
}  // namespace

// The instrumented-getter switch is bound as a static pair, so it is set and read for the class as
// a whole, not per trait.
void bind_trait(py::module_& m) {
  // py::dynamic_attr lets Python code attach arbitrary attributes to a BTrait. The copy
  // constructor takes a pointer so None arrives as nullptr and is refused through require with the
  // label "trait". Writing the flags property calls replace_flags and replaces the whole set,
  // while set_flags, reset_flags and modify_flags are separate methods. The f_* properties are
  // read-only and change only through their set_f_* methods; set_f_is_acceptable_type,
  // set_f_choices and set_f_style_sheet have no matching property. flags_on takes either a raw
  // integer mask or a BFlags.
  py::class_<BTrait>(m, "BTrait", py::dynamic_attr())
      .def(py::init<>())
      .def(py::init([](const BTrait* other) { return new BTrait(require(other, "trait")); }))
      .def("create_proc", &BTrait::create_proc)
      .def_static("set_use_instrumented_getters", &BTrait::set_use_instrumented_getters)
      .def_static("use_instrumented_getters", &BTrait::use_instrumented_getters)
      .def_property(
          "name", [](const BTrait& t) { return or_none(t.name()); }, &BTrait::set_name_only)
      .def_property("flags", &BTrait::flags, &BTrait::replace_flags)
      .def_property(
          "data_type", [](const BTrait& t) { return t.data_type(); }, &BTrait::set_data_type)
      .def_property(
          "default", [](const BTrait& t) { return t.default_value(); }, &BTrait::set_default_value)
      .def_property_readonly("f_get", [](const BTrait& t) { return t.f_get(); })
      .def_property_readonly("f_set", [](const BTrait& t) { return t.f_set(); })
      .def_property_readonly("f_verify", [](const BTrait& t) { return t.f_verify(); })
      .def_property_readonly("f_from_str", [](const BTrait& t) { return t.f_from_str(); })
      .def_property_readonly("f_from_any_xstr", [](const BTrait& t) { return t.f_from_any_xstr(); })
      .def_property_readonly("f_to_str", [](const BTrait& t) { return t.f_to_str(); })
      .def_property_readonly("f_serialize", [](const BTrait& t) { return t.f_serialize(); })
      .def_property_readonly("f_deserialize", [](const BTrait& t) { return t.f_deserialize(); })
      .def_property_readonly("f_to_id", [](const BTrait& t) { return t.f_to_id(); })
      .def("has_custom_getter", &BTrait::has_custom_getter)
      .def("getter_has_args", &BTrait::getter_has_args)
      .def("set_getter_has_args", &BTrait::set_getter_has_args)
      .def("set_name", &BTrait::set_name)
      .def("flags_on", [](const BTrait& t, std::uint64_t mask) { return t.flags_on(mask); })
      .def("flags_on", [](const BTrait& t, const BFlags& f) { return t.flags_on(f); })
      .def("set_flags", &BTrait::set_flags)
      .def("reset_flags", &BTrait::reset_flags)
      .def("modify_flags", &BTrait::modify_flags)
      .def("set_f_get", &BTrait::set_f_get)
      .def("set_f_get_instrumented", &BTrait::set_f_get_instrumented)
      .def("set_cxx_f_get", &BTrait::set_cxx_f_get)
      .def("set_f_set", &BTrait::set_f_set)
      .def("set_f_verify", &BTrait::set_f_verify)
      .def("set_f_from_str", &BTrait::set_f_from_str)
      .def("set_f_from_any_xstr", &BTrait::set_f_from_any_xstr)
      .def("set_f_is_acceptable_type", &BTrait::set_f_is_acceptable_type)
      .def("set_f_to_str", &BTrait::set_f_to_str)
      .def("set_f_serialize", &BTrait::set_f_serialize)
      .def("set_f_deserialize", &BTrait::set_f_deserialize)
      .def("set_f_to_id", &BTrait::set_f_to_id)
      .def("set_f_choices", &BTrait::set_f_choices)
      .def("set_f_style_sheet", &BTrait::set_f_style_sheet)
      .def("custom_f_get", &BTrait::custom_f_get)
      .def("custom_f_verify", &BTrait::custom_f_verify)
      .def("custom_f_from_str", &BTrait::custom_f_from_str)
      .def("custom_f_from_any_xstr", &BTrait::custom_f_from_any_xstr)
      .def("custom_f_to_str", &BTrait::custom_f_to_str)
      .def("custom_f_serialize", &BTrait::custom_f_serialize)
      .def("custom_f_to_id", &BTrait::custom_f_to_id)
      .def("custom_f_choices", &BTrait::custom_f_choices);
}

}  // namespace vorn::bind
