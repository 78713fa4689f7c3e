// Python registration of the ui family.
#include "module/bindings.hpp"

namespace vorn::bind {

void bind_ui(py::module_&) {}

}  // namespace vorn::bind
