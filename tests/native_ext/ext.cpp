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
  // Makes length graph nodes, then links each one to the next, so length 3 gives nodes 0, 1 and 2
  // with the links 0 to 1 and 1 to 2; a length of zero or less leaves the chain empty.
  explicit Chain(int length) {
    for (int i = 0; i < length; ++i) m_nodes.emplace_back(BasicNode::create(NodeKind::GRAPH));
    for (int i = 0; i + 1 < length; ++i) m_nodes[i]->add_parent(m_nodes[i + 1].get());
  }
  // Every node is unlinked while all of them still exist; only afterwards does the vector's
  // unique_ptr destroy each node.
  ~Chain() {
    for (auto& node : m_nodes) node->unlink();
  }
  // Assigns the same value to every node, from head to tail.
  void compute_all(py::object value) {
    for (auto& node : m_nodes) node->assign(value);
  }
  // Sets only the first node; valid_count afterwards shows how many nodes of the chain are still
  // valid.
  void set_head(py::object value) { m_nodes.front()->set(std::move(value)); }
  // Counts the nodes whose is_valid() holds, from 0 up to the chain length.
  int valid_count() const {
    int n = 0;
    for (const auto& node : m_nodes) n += node->is_valid() ? 1 : 0;
    return n;
  }
  // The head is asked whether it is a successor of the tail; with a single node, head and tail are
  // the same node.
  bool tail_is_successor_of_head() const { return m_nodes.front()->is_successor_of(m_nodes.back().get()); }

 private:
  std::vector<std::unique_ptr<BasicNode>> m_nodes;
};

}  // namespace

// ---- foundation helpers: native-only parts of the linkage, process context, return codes and
// nodes, reached from the Python tests -------------------------------------------------------
#include <vorn/linkage.hpp>
#include <vorn/process_context.hpp>

#include <iostream>
#include <string>
#include <thread>

namespace foundation {

// The bytes are copied into a std::string, embedded zero bytes included, and flushed at once
// rather than left in the C++ stream buffer.
void write_stdout(const py::bytes& data) {
  const std::string text = data;
  std::cout << text;
  std::cout.flush();
}

// The same, from a native thread that does not hold the interpreter lock.
void write_stdout_from_thread(const py::bytes& data) {
  // The text is copied out while the interpreter lock is still held, because py::bytes cannot be
  // read once the lock is released.
  const std::string text = data;
  py::gil_scoped_release release;
  // The thread borrows text by reference; that is sound only because join() returns before text
  // goes out of scope.
  std::thread writer([&text] {
    std::cout << text;
    std::cout.flush();
  });
  writer.join();
}

// Every binding below passes its node through here, so a None from Python becomes a TypeError
// instead of a null dereference.
BasicNode& node(BasicNode* n) {
  if (n == nullptr) throw py::type_error("node must not be None");
  return *n;
}

// Gives an empty list when the node has no parent set; otherwise lists the parents in the set's
// own iteration order, as references that Python does not own.
py::list parents_in_order(BasicNode* n) {
  py::list out;
  if (const NodeSet* parents = node(n).parents()) {
    for (BasicNode* p : *parents) out.append(py::cast(p, py::return_value_policy::reference));
  }
  return out;
}

// Only a BUiNode accepts a refresh callback; any other kind of node raises TypeError.
void set_refresh_emit(BasicNode* n, py::object callback) {
  auto* ui = dynamic_cast<BUiNode*>(&node(n));
  if (ui == nullptr) throw py::type_error("not a UI node");
  ui->set_refresh_emit(std::move(callback));
}

// A lattice of diamonds: bottom(i) is read by left(i) and right(i), both read by bottom(i+1).
// Without a visited set, a search from the first bottom tries 2^n paths.
class Lattice {
 public:
  // With d diamonds this makes 3d+1 nodes, so 2 diamonds give 7; first() is the starting bottom
  // and last() is the final next.
  explicit Lattice(int diamonds) {
    BasicNode* bottom = add();
    for (int i = 0; i < diamonds; ++i) {
      BasicNode* left = add();
      BasicNode* right = add();
      BasicNode* next = add();
      bottom->add_parent(left);
      bottom->add_parent(right);
      left->add_parent(next);
      right->add_parent(next);
      bottom = next;
    }
  }
  ~Lattice() {
    for (auto& n : m_nodes) n->unlink();
  }
  BasicNode* first() const { return m_nodes.front().get(); }
  BasicNode* last() const { return m_nodes.back().get(); }

 private:
  // The vector keeps ownership of the new node, and callers get a raw pointer that stays valid as
  // long as the lattice lives.
  BasicNode* add() {
    m_nodes.emplace_back(BasicNode::create(NodeKind::GRAPH));
    return m_nodes.back().get();
  }
  std::vector<std::unique_ptr<BasicNode>> m_nodes;
};

void bind(py::module_& m) {
  m.def("write_stdout", &write_stdout);
  m.def("write_stdout_from_thread", &write_stdout_from_thread);
  m.def("stack_trace_text", &vorn::stack_trace_text);

  // Each rc_ function wraps the given Python object in a BRC and returns one result from that
  // wrapper.
  m.def("rc_true", [] { return PyLinkage::RC_TRUE(); });
  m.def("new_rc", [] { return BRC()(); });
  m.def("rc_truth", [](py::object rc) { return static_cast<bool>(BRC(std::move(rc))); });
  m.def("rc_add_text", [](py::object rc, const std::string& text) { return BRC(std::move(rc)).add_error(text); });
  m.def("rc_error", [](py::object rc) { return BRC(std::move(rc)).error(); });
  m.def("rc_payload", [](py::object rc) { return BRC(std::move(rc)).payload(); });
  m.def("dict_get", &PyLinkage::dict_get);
  m.def("pickle", &PyLinkage::pickle);
  m.def("unpickle", &PyLinkage::unpickle);

  m.def("pc_flags", [] { return BProcessContext::PC.flags(); });
  m.def("pc_topic", [](std::uint32_t t) { return BProcessContext::PC.topic(t); });

  m.def("node_type", [](BasicNode* n) { return static_cast<int>(node(n).node_type()); });
  // Exposes the node's address as an integer, so Python can tell whether two handles are the same
  // native node.
  m.def("node_address", [](BasicNode* n) { return reinterpret_cast<std::uintptr_t>(&node(n)); });
  m.def("state", [](BasicNode* n) { return bits(node(n).state()); });
  m.def("set_state", [](BasicNode* n, std::uint32_t s) { node(n).set_state(static_cast<NodeState>(s)); });
  m.def("set_getter_guard", [](BasicNode* n, bool on) { node(n).set_getter_guard(on); });
  m.def("set_not_a_dependency", [](BasicNode* n, bool on) { node(n).set_not_a_dependency(on); });
  m.def("set_imported", [](BasicNode* n, py::object v) { node(n).set_imported(std::move(v)); });
  m.def("throw_if_getter_guarded", [](BasicNode* n) { node(n).throw_if_getter_guarded(); });
  m.def("is_successor_of", [](BasicNode* a, BasicNode* b) { return node(a).is_successor_of(&node(b)); });
  m.def("parents_in_order", &parents_in_order);
  m.def("set_refresh_emit", &set_refresh_emit);
  // The lattice exposes successor queries in both directions, so a search across many diamonds can
  // be timed and checked.
  py::class_<Lattice>(m, "Lattice")
      .def(py::init<int>())
      .def("first_is_successor_of_last", [](const Lattice& l) { return l.first()->is_successor_of(l.last()); })
      .def("last_is_successor_of_first", [](const Lattice& l) { return l.last()->is_successor_of(l.first()); })
      .def("first_is_successor_of",
           [](const Lattice& l, BasicNode* n) { return l.first()->is_successor_of(&node(n)); });
}

}  // namespace foundation
// ---- end of foundation helpers ---------------------------------------------------------------

PYBIND11_MODULE(vorn_test_ext, m) {
  m.doc() = "test-only module linking vorn_kernel";
  m.def(
      "noop_str", [](const py::str&) {}, "the cheapest call taking one str (benchmark baseline)");
  // Both words are wrapped in BFlags, combined with add(), and returned as a plain integer.
  m.def("combine_flags", [](std::uint64_t a, std::uint64_t b) { return BFlags(a).add(BFlags(b)).value(); });
  m.def("check_flags", &BFlags::check);
  m.def("flags_repr", [](std::uint64_t v) { return BFlags(v).repr(); });
  // Curves used natively: built here, or made in Python and passed in.
  m.def("date_curve_value", [](const py::list& dates, const std::vector<double>& values, const py::object& date) {
    // A new curve is built and filled on every call, so no state carries over between calls.
    BDateCurve curve;
    curve.update_many(dates, values);
    return curve.value(date);
  });
  m.def("linear_value", [](std::vector<double> times, std::vector<double> values, double t) {
    // The vectors are moved into a temporary linear curve that is evaluated once at t.
    return CurveTemplate<double>(std::move(times), std::move(values)).value(t);
  });
  m.def("curve_value_at_ordinal", [](const BDateCurve& curve, int ordinal) { return curve.value(ordinal); });
  py::class_<Chain>(m, "Chain")
      .def(py::init<int>())
      .def("compute_all", &Chain::compute_all)
      .def("set_head", &Chain::set_head)
      .def("valid_count", &Chain::valid_count)
      .def("tail_is_successor_of_head", &Chain::tail_is_successor_of_head);
  // Registers the foundation helpers on this same module, next to the bindings above.
  foundation::bind(m);  // foundation helpers
}
