// Python registration of the trait family.
#include "module/bindings.hpp"

namespace vorn::bind {

void bind_trait(py::module_&) {}

}  // namespace vorn::bind
