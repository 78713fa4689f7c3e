// Process context, return codes and the operating-system user.
#pragma once

#include <vorn/common.hpp>

#include <array>
#include <string>

namespace vorn {

// Process-wide behaviour flags and numbered topics.
class BProcessContext {
 public:
  static constexpr std::uint32_t CACHE_ONLY = 0x1;
  static constexpr std::uint32_t N_UNS_TOPICS = 1;
  static constexpr std::uint32_t TP_TYPE = 0;

  static BProcessContext PC;

  std::uint32_t flags() const noexcept { return m_flags; }
  bool flags_on(std::uint32_t f) const noexcept { return (m_flags & f) != 0; }
  void replace_flags(std::uint32_t f) noexcept { m_flags = f; }
  void set_flags(std::uint32_t f) noexcept { m_flags |= f; }
  void reset_flags(std::uint32_t f) noexcept { m_flags &= ~f; }
  void set_reset_flags(std::uint32_t s, std::uint32_t r) noexcept { m_flags = (m_flags | s) & ~r; }
  std::uint32_t topic(std::uint32_t t) const;
  void set_topic(std::uint32_t t, std::uint32_t v);

 private:
  static void check_uns_t(std::uint32_t t);
  std::uint32_t m_flags = 0;
  std::array<std::uint32_t, N_UNS_TOPICS> m_topics{};
};

// Native handle on one Python return-code object of the configured class.
class BRC {
 public:
  BRC();  // RC_TRUE.new_rc()
  explicit BRC(py::object rc) : m_rc(std::move(rc)) {}
  BRC(const BRC&) = default;
  BRC(BRC&&) noexcept = default;
  BRC& operator=(const BRC&) = default;
  BRC& operator=(BRC&&) noexcept = default;
  ~BRC() = default;

  explicit operator bool() const;
  const py::object& operator()() const noexcept { return m_rc; }
  py::object payload() const;
  py::str error() const;
  py::object add_error(const std::string& text);
  py::object add_error(const py::str& x) { return add_error(static_cast<const py::handle&>(x)); }
  py::object add_error(const py::handle& x);
  py::object add_data(const py::handle& x) { return add_error(x); }

  // Truth of any RC object: True/False as they are, None false, otherwise the type's bool slot.
  static bool truth(const py::handle& rc);

 private:
  py::object m_rc;
};

// The name of the operating-system user running the process, fetched once.
class OsUser {
 public:
  static OsUser me;
  const std::string& name();

 private:
  static bool get_user_name(std::string& out);
  std::string m_name;
};

}  // namespace vorn
