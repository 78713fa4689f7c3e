// Test-only extension module: drives the kernel's native interface from another module.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vorn/curves.hpp>
#include <vorn/flags.hpp>
#include <vorn/nodes.hpp>

#include <memory>
#include <vector>

namespace py = pybind11;
using namespace vorn;

namespace {

// A chain of graph nodes owned by this module: node i+1 consumes node i.
class Chain {
 public:
  explicit Chain(int length) {
    for (int i = 0; i < length; ++i) m_nodes.emplace_back(BasicNode::create(NODE_TYPE::GRAPH));
    for (int i = 0; i + 1 < length; ++i) m_nodes[i]->add_parent(m_nodes[i + 1].get());
  }
  ~Chain() {
    for (auto& node : m_nodes) node->unlink();
  }
  void compute_all(py::object value) {
    for (auto& node : m_nodes) node->assign(value);
  }
  void set_head(py::object value) { m_nodes.front()->set(std::move(value)); }
  int valid_count() const {
    int n = 0;
    for (const auto& node : m_nodes) n += node->is_valid() ? 1 : 0;
    return n;
  }
  bool tail_is_successor_of_head() const { return m_nodes.front()->is_successor_of(m_nodes.back().get()); }

 private:
  std::vector<std::unique_ptr<BasicNode>> m_nodes;
};

}  // namespace

PYBIND11_MODULE(vorn_test_ext, m) {
  m.doc() = "test-only module linking vorn_kernel";
  m.def("noop_str", [](const py::str&) {}, "the cheapest call taking one str (benchmark baseline)");
  m.def("combine_flags", [](std::uint64_t a, std::uint64_t b) { return BFlags(a).add(BFlags(b)).value(); });
  m.def("check_flags", &BFlags::check);
  m.def("flags_repr", [](std::uint64_t v) { return BFlags(v).repr(); });
  // Curves used natively: built here, or made in Python and passed in.
  m.def("date_curve_value", [](const py::list& dates, const std::vector<double>& values, const py::object& date) {
    BDateCurve curve;
    curve.update_many(dates, values);
    return curve.value(date);
  });
  m.def("linear_value", [](std::vector<double> times, std::vector<double> values, double t) {
    return CurveTemplate<double>(std::move(times), std::move(values)).value(t);
  });
  m.def("curve_value_at_ordinal", [](const BDateCurve& curve, int ordinal) { return curve.value(ordinal); });
  py::class_<Chain>(m, "Chain")
      .def(py::init<int>())
      .def("compute_all", &Chain::compute_all)
      .def("set_head", &Chain::set_head)
      .def("valid_count", &Chain::valid_count)
      .def("tail_is_successor_of_head", &Chain::tail_is_successor_of_head);
}
