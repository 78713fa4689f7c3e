// The kernel's one error type. Kernel code reports a failure by throwing `KernelError`: its kind
// names the Python exception it becomes, its message is the exception's text. The Python module
// translates it once, where a call leaves the binding layer. Plain C++: no Python here.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vorn {

// The Python exception a kernel error becomes.
enum class ErrorKind : unsigned char {
  Value,      // ValueError
  Type,       // TypeError
  Key,        // KeyError
  Index,      // IndexError
  Attribute,  // AttributeError
  Runtime,    // RuntimeError (its text passes the module's `_error_hook`)
  Recursion,  // RecursionError
  Cycle,      // pyvorn_kernel.CycleError (a RuntimeError)
};

class [[gnu::visibility("default")]] KernelError : public std::exception {
 public:
  KernelError(ErrorKind kind, std::string message) noexcept : m_message(std::move(message)), m_kind(kind) {}
  ~KernelError() override;

  ErrorKind kind() const noexcept { return m_kind; }
  const std::string& message() const noexcept { return m_message; }
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
  ErrorKind m_kind;
};

// One-line throw sites: `throw value_error(fmt::format(...))`.
inline KernelError value_error(std::string message) { return {ErrorKind::Value, std::move(message)}; }
inline KernelError type_error(std::string message) { return {ErrorKind::Type, std::move(message)}; }
inline KernelError key_error(std::string message) { return {ErrorKind::Key, std::move(message)}; }
inline KernelError index_error(std::string message) { return {ErrorKind::Index, std::move(message)}; }
inline KernelError attribute_error(std::string message) { return {ErrorKind::Attribute, std::move(message)}; }
inline KernelError runtime_error(std::string message) { return {ErrorKind::Runtime, std::move(message)}; }

}  // namespace vorn
