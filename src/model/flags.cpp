// BFlags text form.
#include <vorn/flags.hpp>

#include <fmt/format.h>

namespace vorn {

std::string BFlags::repr() const { return fmt::format("0x{:x}", m_value); }

}  // namespace vorn
