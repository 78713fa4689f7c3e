// Python registration of BTraitFlags, BSaveRefs and BFlags.
#include "module/bindings.hpp"

#include <vorn/flags.hpp>

namespace vorn::bind {

namespace {
// Empty tag type that only gives Python a class named BTraitFlags to hold the static flag
// attributes; no constructor is bound for it.
struct BTraitFlagsScope {};
// Same role for BSaveRefs.
struct BSaveRefsScope {};

// Templated on the py::class_ type so one helper serves both tag classes.
template <class Class>
void flag_constant(Class& cls, const char* name, std::uint64_t value) {
  // The lambda captures the number by copy and builds a new BFlags on every attribute read; the
  // ignored py::object argument is the class the attribute is read from.
  cls.def_property_readonly_static(name, [value](py::object) { return BFlags(value); });
}
}  // namespace

// The getters return BFlags, so bind_flags must have registered that type before any of these
// attributes is read; the order of the two registration calls themselves does not matter.
void bind_flag_constants(py::module_& m) {
  py::class_<BTraitFlagsScope> trait_flags(m, "BTraitFlags");
  namespace F = TraitFlags;
  // Each row pairs a Python attribute name with its TraitFlags value; adding a flag for Python
  // means adding a row here.
  const std::pair<const char*, std::uint64_t> rows[] = {{"RESERVED", F::RESERVED},
                                                        {"ID", F::ID},
                                                        {"HASH", F::HASH},
                                                        {"READONLY", F::READONLY},
                                                        {"NOT_EMPTY", F::NOT_EMPTY},
                                                        {"RUNTIME", F::RUNTIME},
                                                        {"EMBEDDED", F::EMBEDDED},
                                                        {"EVAL_ONCE", F::EVAL_ONCE},
                                                        {"EXPENSIVE", F::EXPENSIVE},
                                                        {"HIDDEN", F::HIDDEN},
                                                        {"ID_LIKE", F::ID_LIKE},
                                                        {"OFFGRAPH_SET", F::OFFGRAPH_SET},
                                                        {"TS_TIME", F::TS_TIME},
                                                        {"TS_USER", F::TS_USER},
                                                        {"TS", F::TS},
                                                        {"NOT_EMBEDDABLE", F::NOT_EMBEDDABLE},
                                                        {"NOT_A_DEPENDENCY", F::NOT_A_DEPENDENCY}};
  for (const auto& [name, value] : rows) flag_constant(trait_flags, name, value);

  py::class_<BSaveRefsScope> save_refs(m, "BSaveRefs");
  // bits turns each SaveRefs value into the plain number that BFlags is built from.
  flag_constant(save_refs, "NONE", bits(SaveRefs::NONE));
  flag_constant(save_refs, "ALL", bits(SaveRefs::ALL));
  flag_constant(save_refs, "NEW_ONLY", bits(SaveRefs::NEW_ONLY));
}

void bind_flags(py::module_& m) {
  // __or__ and __add__ both go to add, so f | g and f + g give the same result; __int__ and
  // __index__ return value(), and __hash__ hashes that integer, so a BFlags hashes like the int of
  // the same value. __deepcopy__ ignores memo and gives Python ownership of what copy(nullptr)
  // returns.
  py::class_<BFlags>(m, "BFlags")
      .def(py::init<>())
      .def(py::init<std::uint64_t>())
      .def(py::init<const BFlags&>())
      .def("value", &BFlags::value)
      .def("on", &BFlags::on)
      .def("off", &BFlags::off)
      .def("on_off", &BFlags::on_off)
      .def("set", &BFlags::set)
      .def("reset", &BFlags::reset)
      .def("set_reset", &BFlags::set_reset)
      .def("next", &BFlags::next)
      .def("__repr__", &BFlags::repr)
      .def("__int__", &BFlags::value)
      .def("__index__", &BFlags::value)
      .def("__or__", &BFlags::add)
      .def("__add__", &BFlags::add)
      .def("__and__", &BFlags::bit_and)
      .def("__sub__", &BFlags::sub)
      .def("__eq__", [](const BFlags& a, const BFlags& b) { return a == b; })
      .def("__ne__", [](const BFlags& a, const BFlags& b) { return a != b; })
      .def("__hash__", [](const BFlags& f) { return py::hash(py::int_(f.value())); })
      .def(
          "__deepcopy__", [](const BFlags& f, const py::dict&) { return f.copy(nullptr); }, py::arg("memo"),
          py::return_value_policy::take_ownership)
      .def_static("modified", &BFlags::modify)
      .def_static("check", &BFlags::check);
}

}  // namespace vorn::bind
