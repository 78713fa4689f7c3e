// Python registration of the tid family.
#include "module/bindings.hpp"

namespace vorn::bind {

void bind_tid(py::module_&) {}

}  // namespace vorn::bind
