// Python registration of BTraitable, with the trampoline that lets a Python subclass override
// deserialize_traits.
#include "module/bindings.hpp"
#include "module/kernel_call.hpp"

#include <vorn/tid.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>
#include "ui/detail/ui.hpp"

namespace vorn::bind {

namespace {

// Alias class for Python subclasses: when C++ calls deserialize_traits on such an object,
// PYBIND11_OVERRIDE looks for a Python method of that name and calls it, falling back to
// BTraitable::deserialize_traits when there is none.
class PyBTraitable : public BTraitable {
 public:
  using BTraitable::BTraitable;
  // data is handed unchanged to whichever implementation runs.
  void deserialize_traits(const py::dict& data) override {
    PYBIND11_OVERRIDE(void, BTraitable, deserialize_traits, data);
  }
};

// Bound methods take BTrait by pointer so a None argument arrives as nullptr and is handled by
// require under the label "trait", rather than by pybind11's own conversion; every trait-taking
// method below goes through here.
const BTrait& trait_arg(const BTrait* t) { return require(t, "trait"); }

}  // namespace

void bind_traitable(py::module_& m) {
  // PyBTraitable as the second template argument makes it the class pybind11 builds for Python
  // subclasses.
  auto cls = py::class_<BTraitable, PyBTraitable>(m, "BTraitable");
  // add_traitable_fast_calls receives the class object before the methods below are added to it.
  add_traitable_fast_calls(cls);
  // With two factories, pybind11 uses the first when Python constructs BTraitable itself and the
  // second when it constructs a Python subclass, so only subclass instances get the alias and thus
  // their deserialize_traits overrides; both refuse a None class through require. Each method in
  // this chain passes kernel_call(). xid returns its TID under reference_internal, so the object
  // stays alive while Python holds that TID.
  cls.def(py::init([](const BTraitableClass* c, py::object id) { return new BTraitable(require(c, "class"), id); },
                   [](const BTraitableClass* c, py::object id) { return new PyBTraitable(require(c, "class"), id); }))
      .def("initialize", &BTraitable::initialize, "Initialize object", py::arg("trait_values"),
           py::arg("_replace") = false, py::arg("_update") = false, kernel_call())
      .def("share", &BTraitable::share, "Share object", py::arg("accept_existing"), kernel_call())
      .def("accept_existing", &BTraitable::accept_existing, kernel_call())
      .def("id_exists", &BTraitable::id_exists, kernel_call())
      .def("id", &BTraitable::id, kernel_call())
      .def("id_value", &BTraitable::id_value, kernel_call())
      .def(
          "id_trait_values", [](BTraitable& o, const py::kwargs& kw) { return o.id_trait_values(kw); }, kernel_call())
      .def(
          "morph", [](BTraitable& o, const py::kwargs& kw) { return o.morph(kw); }, kernel_call())
      .def("_collection_name_get", &BTraitable::custom_coll_name, kernel_call())
      .def("xid", &BTraitable::tid, py::return_value_policy::reference_internal, kernel_call())
      .def(
          "from_any",
          [](const BTraitable& o, const BTrait* t, const py::object& v) { return o.from_any(trait_arg(t), v); },
          kernel_call())
      .def(
          "value_to_str", [](BTraitable& o, const BTrait* t) { return o.value_to_str(trait_arg(t)); }, kernel_call())
      .def("get_revision", &BTraitable::get_revision, kernel_call())
      .def("set_revision", &BTraitable::set_revision, kernel_call())
      .def(
          "get_value_with_args",
          [](BTraitable& o, const py::handle& name, const py::args& args) { return o.get_value(name, args); },
          kernel_call())
      .def(
          "get_trait_value_with_args",
          [](BTraitable& o, const BTrait* t, const py::args& args) { return o.get_value(trait_arg(t), args); },
          kernel_call())
      .def(
          "verify_trait", [](BTraitable& o, const BTrait* t) { return o.verify_trait(trait_arg(t)); }, kernel_call())
      .def(
          "verify_trait_value",
          [](BTraitable& o, const BTrait* t, const py::object& v) { return o.verify_trait_value(trait_arg(t), v); },
          kernel_call())
      .def("verify", &BTraitable::verify, kernel_call())
      .def(
          "get_style_sheet", [](BTraitable& o, const BTrait* t) { return o.get_style_sheet(trait_arg(t)); },
          kernel_call())
      .def(
          "get_choices", [](BTraitable& o, const BTrait* t) { return o.get_choices(trait_arg(t)); }, kernel_call())
      .def(
          "set_value_with_args",
          [](BTraitable& o, const py::handle& name, const py::object& v, const py::args& args) {
            // Name-based form: the name handle goes to set_value as it stands, with any extra
            // positional arguments passed as args; set_trait_value_with_args below makes the same
            // call with a trait object instead.
            return o.set_value(name, v, args);
          },
          kernel_call())
      .def(
          "set_trait_value_with_args",
          [](BTraitable& o, const BTrait* t, const py::object& v, const py::args& args) {
            // Trait form: trait_arg refuses None before set_value sees it.
            return o.set_value(trait_arg(t), v, args);
          },
          kernel_call())
      .def(
          "is_valid", [](const BTraitable& o, const py::handle& name) { return o.is_valid(name); }, kernel_call())
      .def(
          "is_trait_valid", [](const BTraitable& o, const BTrait* t) { return o.is_valid(trait_arg(t)); },
          kernel_call())
      .def(
          "is_set", [](const BTraitable& o, const BTrait* t) { return o.is_set(trait_arg(t)); }, kernel_call())
      .def(
          "invalidate_value", [](BTraitable& o, const py::handle& name) { o.invalidate_value(name); }, kernel_call())
      .def(
          "invalidate_value_with_args",
          [](BTraitable& o, const py::handle& name, const py::args& args) { o.invalidate_value(name, args); },
          kernel_call())
      .def(
          "invalidate_trait_value", [](BTraitable& o, const BTrait* t) { o.invalidate_value(trait_arg(t)); },
          kernel_call())
      .def(
          "invalidate_trait_value_with_args",
          [](BTraitable& o, const BTrait* t, const py::args& args) { o.invalidate_value(trait_arg(t), args); },
          kernel_call())
      .def(
          "raw_set_value",
          [](BTraitable& o, const py::handle& name, const py::object& v) { return o.raw_set_value(name, v); },
          kernel_call())
      .def(
          "raw_set_value_with_args",
          [](BTraitable& o, const py::handle& name, const py::object& v, const py::args& args) {
            // Same pairing for raw_set_value: a name handle here, a trait object checked by
            // trait_arg in the trait forms.
            return o.raw_set_value(name, v, args);
          },
          kernel_call())
      .def(
          "raw_set_trait_value",
          [](BTraitable& o, const BTrait* t, const py::object& v) { return o.raw_set_value(trait_arg(t), v); },
          kernel_call())
      .def(
          "raw_set_trait_value_with_args",
          [](BTraitable& o, const BTrait* t, const py::object& v, const py::args& args) {
            // Extra positional arguments follow the value, so in Python the call reads
            // raw_set_trait_value_with_args(trait, value, *args).
            return o.raw_set_value(trait_arg(t), v, args);
          },
          kernel_call())
      .def("_set_values", &BTraitable::set_values, kernel_call())
      .def("serialize_nx", &BTraitable::serialize_nx, kernel_call())
      .def_static(
          "deserialize_nx",
          [](const BTraitableClass* c, const py::dict& data) {
            // Static, so Python calls it on BTraitable with the class as first argument; a None
            // class is refused through require.
            return BTraitable::deserialize_nx(require(c, "class"), data);
          },
          kernel_call())
      .def(
          "serialize_object",
          [](BTraitable& obj, std::uint32_t save_refs) {
            // save_references arrives as an unsigned integer, 0 when omitted, and is static_cast
            // to SaveRefs as it stands; BSaveRefs publishes the bits() of the SaveRefs values.
            return obj.serialize_object(static_cast<SaveRefs>(save_refs));
          },
          "Serialize object", py::arg("save_references") = 0, kernel_call())
      .def("deserialize_traits", &BTraitable::deserialize_traits, kernel_call())
      .def_static("deserialize_object", &BTraitable::deserialize_object, "Deserialize object", py::arg("bclass"),
                  py::arg("collection_name"), py::arg("serialized_data"), py::arg("reload") = true, kernel_call())
      .def("reload", &BTraitable::reload, kernel_call())
      .def("bui_class", &BTraitable::bui_class, py::return_value_policy::reference, kernel_call())
      .def_static("calc_values", &BTraitable::calc_values, kernel_call())
      .def_static(
          "calc_values_with_args",
          [](const py::list& objects, const py::str& name, const py::args& args) {
            // name is typed py::str, so pybind11 refuses a non-string name before the kernel is
            // entered; extra positional arguments are forwarded as args.
            return BTraitable::calc_values_with_args(objects, name, args);
          },
          kernel_call())
      .def_static("calc_and_aggregate", &BTraitable::calc_and_aggregate, kernel_call())
      .def_static(
          "calc_and_aggregate_with_args",
          [](const py::list& objects, const py::str& name, const py::object& aggregator, const py::args& args) {
            // aggregator may be any Python object; it is passed through with the list, the name
            // and the extra positional arguments.
            return BTraitable::calc_and_aggregate_with_args(objects, name, aggregator, args);
          },
          kernel_call());
}

}  // namespace vorn::bind
