// The kernel's one scope guard: runs a callable when the scope ends, on return or on an exception.
#pragma once

#include <utility>

namespace vorn {

// `ScopeExit undo([&] { ... });` in place of a local struct with a destructor. The callable must
// not throw (it runs during unwinding); it runs exactly once.
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) noexcept : m_f(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { m_f(); }

 private:
  F m_f;
};

}  // namespace vorn
