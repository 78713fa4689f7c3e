// Python registration of BUiClass.
#include "module/bindings.hpp"
#include "module/kernel_call.hpp"

#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include "ui/detail/ui.hpp"

namespace vorn::bind {

void bind_ui(py::module_& m) {
  // The nodelete holder means Python never deletes a BUiClass instance.
  py::class_<BUiClass, std::unique_ptr<BUiClass, py::nodelete>>(m, "BUiClass")
      .def(
          "create_ui_node",
          [](BUiClass& ui, BTraitable* obj, const BTrait* t, py::object refresh_emit) {
            // require turns None for the object or trait into TypeError before the kernel is
            // reached; refresh_emit is moved in without a copy.
            ui.create_ui_node(require(obj, "object"), require(t, "trait"), std::move(refresh_emit));
          },
          kernel_call())
      .def(
          "update_ui_node",
          [](BUiClass& ui, BTraitable* obj, const BTrait* t) {
            // Runs as a kernel call, like create_ui_node, because UI callbacks may end processors
            // still in use below.
            ui.update_ui_node(require(obj, "object"), require(t, "trait"));
          },
          kernel_call())
      .def_static("set_change_end_hook", &BUiClass::set_change_end_hook, py::arg("hook"));
}

}  // namespace vorn::bind
