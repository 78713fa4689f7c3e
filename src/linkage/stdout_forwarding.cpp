// Forwarding of the native standard output stream to Python's sys.stdout.
#include <vorn/linkage.hpp>

#include <iostream>
#include <string>

namespace vorn {

namespace {

// Length of the UTF-8 sequence that starts with `lead`, 0 for a byte that cannot start one.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// A stream buffer without a put area: every character goes to overflow() and on to
// sys.stdout.write. Multi-byte UTF-8 characters are held back until they are complete,
// so Python receives whole characters; bytes that are not valid UTF-8 arrive as U+FFFD.
class PyStdoutBuf final : public std::streambuf {
 public:
  PyStdoutBuf(py::object write, py::object flush) : m_write(std::move(write)), m_flush(std::move(flush)) {}

  ~PyStdoutBuf() override {
    if (Py_IsInitialized()) return;  // released normally by the owning py::objects
    m_write.release();               // interpreter gone: never touch Python
    m_flush.release();
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return c;
    if (!Py_IsInitialized()) return traits_type::eof();  // interpreter gone: output is dropped
    py::gil_scoped_acquire gil;                          // the writing thread need not hold the interpreter lock
    const auto byte = static_cast<unsigned char>(traits_type::to_char_type(c));
    if (m_pending.empty() && byte < 0x80) {
      const char ch = static_cast<char>(byte);
      emit(&ch, 1);
      return c;
    }
    if (!m_pending.empty() && (byte & 0xC0) != 0x80) flush_pending();  // broken sequence
    m_pending.push_back(static_cast<char>(byte));
    const std::size_t need = utf8_sequence_length(static_cast<unsigned char>(m_pending[0]));
    if (need == 0 || m_pending.size() >= need) flush_pending();
    return c;
  }

  int sync() override {
    if (!Py_IsInitialized()) return -1;
    py::gil_scoped_acquire gil;
    m_flush();
    return 0;
  }

 private:
  void emit(const char* data, std::size_t size) {
    PyObject* text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "replace");
    if (text == nullptr) throw py::error_already_set();
    m_write(py::reinterpret_steal<py::object>(text));
  }

  void flush_pending() {
    std::string bytes;
    bytes.swap(m_pending);
    emit(bytes.data(), bytes.size());
  }

  py::object m_write;
  py::object m_flush;
  std::string m_pending;
};

}  // namespace

void PyLinkage::redirect_stdout_to_python() {
  py::object out = py::module_::import("sys").attr("stdout");
  if (s_std_stream_buf != nullptr) return;
  auto* buf = new PyStdoutBuf(out.attr("write"), out.attr("flush"));
  s_py_stream_buf = buf;
  s_std_stream_buf = std::cout.rdbuf(buf);  // also clears a bad state left by an earlier failure
}

void PyLinkage::remove_stdout_redirect() {
  if (s_std_stream_buf == nullptr) return;
  std::cout.rdbuf(s_std_stream_buf);
  delete s_py_stream_buf;
  s_py_stream_buf = nullptr;
  s_std_stream_buf = nullptr;
}

}  // namespace vorn
