// The eight mode classes of traitable processors, chosen by mode AND 7: one strategy, off or on
// graph, with the value preparation of its mode.
#pragma once

#include <vorn/processor.hpp>

namespace vorn {

// The strategy of every mode: off graph, values are computed by the trait processors' off-graph
// operations and nothing is cached unless set; on graph, values are cached in graph nodes with
// their dependencies recorded. Values are taken as they are assigned.
template <bool OnGraph>
class GraphStrategy : public BTraitableProcessor {
 public:
  GraphStrategy() noexcept { m_graph_reads = OnGraph; }
  void invalidate_value(BTraitable& obj, const BTrait& trait, const py::tuple* args) override;
  py::object get_value(BTraitable& obj, const BTrait& trait, const py::tuple* args) override;
  py::object get_choices(BTraitable& obj, const BTrait& trait) override;
  py::object get_style_sheet(BTraitable& obj, const BTrait& trait) override;
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
  py::object raw_set_value(BTraitable& obj, const BTrait& trait, const py::object& value,
                           const py::tuple* args) override;
  py::dict find_dependencies(BTraitable& obj, const BTrait& trait, const py::dict& classes) override;
};

extern template class GraphStrategy<false>;
extern template class GraphStrategy<true>;
using OffGraphNoConvertNoDebug = GraphStrategy<false>;
using OnGraphNoConvertNoDebug = GraphStrategy<true>;

// How every mode prepares an assigned value, by its mode bits. An empty value (None, XNone) is
// taken as it is. CONVERT_VALUES converts it through the trait (on graph only a value that is not
// already of the data type, which is then taken unchecked, and with the reads of the conversion
// kept out of the running getter's dependencies); DEBUG then checks the result's type.
py::object prepare_value_by_mode(BTraitableProcessor& p, BTraitable& obj, const BTrait& trait, const py::object& value,
                                 ProcessorMode mode);

// The other six mode classes: the strategy, off or on graph, with the value preparation of their mode.
template <class Graph, ProcessorMode Mode>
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
