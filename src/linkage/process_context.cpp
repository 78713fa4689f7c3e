// BProcessContext, BRC and OsUser.
#include <vorn/error.hpp>
#include <vorn/linkage.hpp>
#include <vorn/process_context.hpp>

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vorn {

// Process-wide instances, built during static initialisation.
BProcessContext BProcessContext::PC;
OsUser OsUser::me;

// Valid topics are 0 to N_UNS_TOPICS - 1; both topic and set_topic check the index before they
// touch m_topics.
void BProcessContext::check_uns_t(std::uint32_t t) {
  if (t >= N_UNS_TOPICS) throw value_error(fmt::format("Unknown topic {}", t));
}

std::uint32_t BProcessContext::topic(std::uint32_t t) const {
  check_uns_t(t);
  return m_topics[t];
}

void BProcessContext::set_topic(std::uint32_t t, std::uint32_t v) {
  check_uns_t(t);
  m_topics[t] = v;
}

// ---- BRC ----------------------------------------------------------------------------

BRC::BRC() : m_rc(PyLinkage::RC_TRUE().attr("new_rc")()) {}

bool BRC::truth(const py::handle& rc) {
  // An identity match against the shared success object skips Python's __bool__. The null check
  // stops a null rc from matching a known value that is also null.
  if (rc.ptr() != nullptr && rc.ptr() == PyLinkage::known_rc_true()) return true;  // the shared success
  return py::cast<bool>(rc);
}

BRC::operator bool() const { return truth(m_rc); }

py::object BRC::payload() const { return m_rc.attr("data")(); }

py::str BRC::error() const { return py::str(m_rc.attr("error")()); }

py::object BRC::add_error(const std::string& text) { return add_error(py::str(text)); }

py::object BRC::add_error(const py::handle& x) { return m_rc.attr("add_error")(x); }

// ---- OsUser ---------------------------------------------------------------------------

bool OsUser::get_user_name(std::string& out) {
  constexpr std::size_t kLimit = 257;  // user-name length limit 256 plus the terminator
  // sysconf returns -1 when there is no fixed size, and 16384 bytes is used in that case.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
    return false;
  }
  char name[kLimit] = {};
  // Names longer than 256 characters are truncated, and the zero-filled buffer keeps a terminator
  // in the last byte.
  std::strncpy(name, result->pw_name, kLimit - 1);
  out = name;
  return !out.empty();
}

const std::string& OsUser::name() {
  // Only a successful lookup is cached; after a failure, the next call tries again.
  if (!m_name.empty()) return m_name;
  std::string fetched;
  if (!get_user_name(fetched)) throw value_error("Failed to get OS user name");
  m_name = std::move(fetched);
  return m_name;
}

}  // namespace vorn
