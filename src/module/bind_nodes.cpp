// Python registration of NODE_TYPE and BasicNode.
#include "module/bindings.hpp"
#include "module/kernel_call.hpp"

#include <vorn/evaluation.hpp>
#include <vorn/nodes.hpp>

namespace vorn::bind {

namespace {
struct NodeTypeScope {};

py::object node_set(const NodeSet* nodes) {
  if (nodes == nullptr) return py::none();
  py::set out;
  for (BasicNode* node : *nodes) out.add(py::cast(node, py::return_value_policy::reference));
  return out;
}

// Links never own their nodes, and a node forgets its links when it is destroyed only through
// the links recorded back at the other end. A link that the other node does not record back
// (a basic or tree parent, a child added without add_parent) would dangle once that node is
// collected, so the node holding such a link keeps the other node's Python wrapper alive.
void keep_linked_alive(BasicNode& holder, BasicNode& linked) {
  py::detail::keep_alive_impl(py::cast(&holder, py::return_value_policy::reference),
                              py::cast(&linked, py::return_value_policy::reference));
}

void add_parent(BasicNode& node, BasicNode* parent) {
  BasicNode& p = require(parent, "node");
  node.add_parent(&p);
  if (node.parents() != nullptr && p.children() == nullptr) keep_linked_alive(node, p);
}

void add_child(BasicNode& node, BasicNode* child) {
  BasicNode& c = require(child, "node");
  node.add_child(&c);
  if (node.children() == nullptr) return;
  if (c.parents() == nullptr || !c.parents()->contains(&node)) keep_linked_alive(node, c);
}
}  // namespace

void bind_nodes(py::module_& m) {
  // Raised when a value is read while it is being computed (its getter reads it, directly or not).
  m.attr("CycleError") = py::reinterpret_borrow<py::object>(cycle_error_type());
  py::class_<NodeTypeScope>(m, "NODE_TYPE")
      .def_property_readonly_static("BASIC", [](py::object) { return static_cast<int>(NodeKind::BASIC); })
      .def_property_readonly_static("TREE", [](py::object) { return static_cast<int>(NodeKind::TREE); })
      .def_property_readonly_static("BASIC_GRAPH", [](py::object) { return static_cast<int>(NodeKind::BASIC_GRAPH); })
      .def_property_readonly_static("BASIC_UI", [](py::object) { return static_cast<int>(NodeKind::BASIC_UI); });

  py::class_<BasicNode, std::unique_ptr<BasicNode, NodeDeleter>>(m, "BasicNode")
      .def_static(
          "create", [](int type) { return BasicNode::create(static_cast<NodeKind>(type)); },
          py::return_value_policy::take_ownership)
      .def("is_valid", &BasicNode::is_valid)
      .def("is_set", &BasicNode::is_set)
      .def("is_valid_and_not_set", &BasicNode::is_valid_and_not_set)
      .def("make_valid", &BasicNode::make_valid)
      .def("make_invalid", &BasicNode::make_invalid)
      .def("value", &BasicNode::value)
      .def("parents", [](const BasicNode& n) { return node_set(n.parents()); })
      .def("children", [](const BasicNode& n) { return node_set(n.children()); })
      .def("assign", &BasicNode::assign)
      .def("set", &BasicNode::set, kernel_call())
      .def("invalidate", &BasicNode::invalidate, kernel_call())
      .def("add_child", &add_child)
      .def("add_parent", &add_parent);
}

}  // namespace vorn::bind
