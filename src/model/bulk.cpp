// Bulk calculation: one trait over a list of objects in a single native call.
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

namespace vorn {

namespace {

// The list as it was when the call started: getters may change the caller's list while the call
// runs, and every element is read from this snapshot.
py::list snapshot(const py::list& objects) {
  return py::reinterpret_steal<py::list>(PyList_GetSlice(objects.ptr(), 0, PyList_GET_SIZE(objects.ptr())));
}

BTraitable& element(const py::handle& item) {
  if (item.is_none()) throw py::type_error("calc_values: None is not a traitable object");
  return item.cast<BTraitable&>();
}

template <class Compute>
py::list calc(const py::list& objects, Compute&& compute) {
  py::list values;
  py::list items = snapshot(objects);
  if (items.empty()) return values;
  BTraitableProcessor& p = BTraitableProcessor::current();
  for (auto item : items) values.append(compute(p, item, element(item)));
  return values;
}

[[noreturn]] void unknown(const BTraitable& obj, const py::str& name, const char* what) {
  throw py::type_error(fmt::format("{}.{} - unknown {}", obj.my_class()->cpp_name(), name.cast<std::string>(), what));
}

}  // namespace

py::list BTraitable::calc_values(const py::list& objects, const py::str& name) {
  return calc(objects, [&](BTraitableProcessor& p, const py::handle&, BTraitable& obj) {
    BTrait* trait = obj.my_class()->find_trait(name);
    if (trait == nullptr) unknown(obj, name, "trait");
    return p.get_value(obj, *trait);
  });
}

py::list BTraitable::calc_values_with_args(const py::list& objects, const py::str& name, const py::tuple& args) {
  return calc(objects, [&](BTraitableProcessor& p, const py::handle& item, BTraitable& obj) {
    if (BTrait* trait = obj.my_class()->find_trait(name)) return p.get_value(obj, *trait, args);
    py::object method = py::getattr(item, name, py::none());
    if (method.is_none()) unknown(obj, name, "attribute");
    return method(*args);
  });
}

py::object BTraitable::calc_and_aggregate(const py::list& objects, const py::str& name, const py::object& aggregator) {
  return aggregator(calc_values(objects, name));
}

py::object BTraitable::calc_and_aggregate_with_args(const py::list& objects, const py::str& name,
                                                    const py::object& aggregator, const py::tuple& args) {
  return aggregator(calc_values_with_args(objects, name, args));
}

}  // namespace vorn
