// Python registration of the traitable family.
#include "module/bindings.hpp"

namespace vorn::bind {

void bind_traitable(py::module_&) {}

}  // namespace vorn::bind
