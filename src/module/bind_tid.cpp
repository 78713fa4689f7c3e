// Python registration of TID.
#include "module/bindings.hpp"

#include <vorn/tid.hpp>
#include <vorn/traitable_class.hpp>

namespace vorn::bind {

void bind_tid(py::module_& m) {
  // The py::nodelete holder means a Python TID wrapper never frees its TID; _equals refuses a None
  // argument through require.
  py::class_<TID, std::unique_ptr<TID, py::nodelete>>(m, "TID")
      .def("class_name", [](const TID& t) { return t.cls()->name(); })
      .def("id", &TID::id)
      .def("_equals", [](const TID& a, const TID* b) { return a == require(b, "TID"); })
      .def("_hash", [](const TID& t) { return t.hash(); });
}

}  // namespace vorn::bind
