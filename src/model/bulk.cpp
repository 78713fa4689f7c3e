// Bulk calculation: one trait over a list of objects in a single native call.
#include <vorn/error.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

namespace vorn {

namespace {

// The list as it was when the call started: a getter may shrink or grow the caller's list while the
// call runs, and every element is read from this snapshot, which also keeps the elements alive.
py::list snapshot(const py::list& objects) {
  return py::reinterpret_steal<py::list>(PyList_GetSlice(objects.ptr(), 0, PyList_GET_SIZE(objects.ptr())));
}

BTraitable& element(const py::handle& item, std::size_t index) {
  py::detail::make_caster<BTraitable> caster;
  if (!item.is_none() && caster.load(item, false)) return py::detail::cast_op<BTraitable&>(caster);
  throw type_error(fmt::format("calc_values: element {} is not a traitable object but {}", index,
                               py::str(py::type::handle_of(item).attr("__qualname__")).cast<std::string>()));
}

// The trait of `name` on the element's class; the previous element's answer is reused while the
// class stays the same, which is the common case of a homogeneous list.
class TraitLookup {
 public:
  explicit TraitLookup(const py::str& name) : m_name(name) {}
  BTrait* find(const BTraitableClass* cls) {
    if (cls != m_cls) {
      m_trait = cls->find_trait(m_name);
      m_cls = cls;
    }
    return m_trait;
  }

 private:
  const py::str& m_name;
  const BTraitableClass* m_cls = nullptr;
  BTrait* m_trait = nullptr;
};

// Runs `compute` for every element under the processor that is current when the call starts. A
// reference to that processor's Python object is held for the whole call, so a getter that ends the
// processor's use cannot destroy it while elements remain.
template <class Compute>
py::list calc(const py::list& objects, const py::str& name, Compute&& compute) {
  py::list items = snapshot(objects);
  const std::size_t n = items.size();
  py::list values(n);
  if (n == 0) return values;
  BTraitableProcessor& p = BTraitableProcessor::current();
  py::object keep_alive = py::cast(&p, py::return_value_policy::reference);
  TraitLookup lookup(name);
  for (std::size_t i = 0; i < n; ++i) {
    py::handle item = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
    BTraitable& obj = element(item, i);
    py::object value = compute(p, item, obj, lookup.find(obj.my_class()));
    PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), value.release().ptr());
  }
  return values;
}

[[noreturn]] void unknown(const BTraitable& obj, const py::str& name, const char* what) {
  throw type_error(fmt::format("{}.{} - unknown {}", obj.my_class()->cpp_name(), name.cast<std::string>(), what));
}

// The values of `name` over the list, with an optional view of the arguments (null: none). With
// arguments, an element whose class has no such trait answers through its Python method `name`.
py::list values_of(const py::list& objects, const py::str& name, const py::tuple* args) {
  return calc(objects, name, [&](BTraitableProcessor& p, py::handle item, BTraitable& obj, BTrait* trait) {
    if (trait != nullptr) return p.get_value(obj, *trait, args);
    if (args == nullptr) unknown(obj, name, "trait");
    py::object method = py::getattr(item, name, py::none());
    if (method.is_none()) unknown(obj, name, "attribute");
    const py::tuple& positional = *args;
    return method(*positional);
  });
}

}  // namespace

py::list BTraitable::calc_values(const py::list& objects, const py::str& name) {
  return values_of(objects, name, nullptr);
}

py::list BTraitable::calc_values_with_args(const py::list& objects, const py::str& name, const py::tuple& args) {
  return values_of(objects, name, &args);
}

py::object BTraitable::calc_and_aggregate(const py::list& objects, const py::str& name, const py::object& aggregator) {
  return aggregator(calc_values(objects, name));
}

py::object BTraitable::calc_and_aggregate_with_args(const py::list& objects, const py::str& name,
                                                    const py::object& aggregator, const py::tuple& args) {
  return aggregator(calc_values_with_args(objects, name, args));
}

}  // namespace vorn
