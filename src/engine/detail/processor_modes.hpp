// The eight mode classes of traitable processors, chosen by mode AND 7: an off-graph and an
// on-graph strategy, each with the value preparation of its mode.
#pragma once

#include <vorn/processor.hpp>

namespace vorn {

// Off graph: values computed by the trait processors' off-graph operations; nothing is cached
// unless set.
class OffGraphNoConvertNoDebug : public BTraitableProcessor {
 public:
  void invalidate_value(BTraitable& obj, const BTrait& trait, const py::tuple* args) override;
  py::object get_value(BTraitable& obj, const BTrait& trait, const py::tuple* args) override;
  py::object get_choices(BTraitable& obj, const BTrait& trait) override;
  py::object get_style_sheet(BTraitable& obj, const BTrait& trait) override;
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
  py::object raw_set_value(BTraitable& obj, const BTrait& trait, const py::object& value,
                           const py::tuple* args) override;
};

// On graph: values cached in graph nodes with their dependencies recorded.
class OnGraphNoConvertNoDebug : public BTraitableProcessor {
 public:
  OnGraphNoConvertNoDebug() noexcept { m_graph_reads = true; }
  void invalidate_value(BTraitable& obj, const BTrait& trait, const py::tuple* args) override;
  py::object get_value(BTraitable& obj, const BTrait& trait, const py::tuple* args) override;
  py::object get_choices(BTraitable& obj, const BTrait& trait) override;
  py::object get_style_sheet(BTraitable& obj, const BTrait& trait) override;
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
  py::object raw_set_value(BTraitable& obj, const BTrait& trait, const py::object& value,
                           const py::tuple* args) override;
  py::dict find_dependencies(BTraitable& obj, const BTrait& trait, const py::dict& classes) override;
};

// How every mode prepares an assigned value, by its mode bits. An empty value (None, XNone) is
// taken as it is. CONVERT_VALUES converts it through the trait (on graph only a value that is not
// already of the data type, which is then taken unchecked, and with the reads of the conversion
// kept out of the running getter's dependencies); DEBUG then checks the result's type.
py::object prepare_value_by_mode(BTraitableProcessor& p, BTraitable& obj, const BTrait& trait, const py::object& value,
                                 std::uint32_t mode);

// The other six mode classes: one of the two above with the value preparation of their mode.
template <class Graph, std::uint32_t Mode>
class PreparingProcessor final : public Graph {
 public:
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override {
    return prepare_value_by_mode(*this, obj, trait, value, Mode);
  }
};

using OffGraphNoConvertDebug = PreparingProcessor<OffGraphNoConvertNoDebug, BTraitableProcessor::DEBUG>;
using OffGraphConvertNoDebug = PreparingProcessor<OffGraphNoConvertNoDebug, BTraitableProcessor::CONVERT_VALUES>;
using OffGraphConvertDebug =
    PreparingProcessor<OffGraphNoConvertNoDebug, BTraitableProcessor::CONVERT_VALUES | BTraitableProcessor::DEBUG>;
using OnGraphNoConvertDebug =
    PreparingProcessor<OnGraphNoConvertNoDebug, BTraitableProcessor::ON_GRAPH | BTraitableProcessor::DEBUG>;
using OnGraphConvertNoDebug =
    PreparingProcessor<OnGraphNoConvertNoDebug, BTraitableProcessor::ON_GRAPH | BTraitableProcessor::CONVERT_VALUES>;
using OnGraphConvertDebug =
    PreparingProcessor<OnGraphNoConvertNoDebug, BTraitableProcessor::PROC_TYPE>;  // on graph, convert, debug

}  // namespace vorn
