// The eight mode classes of traitable processors, chosen by mode AND 7.
#pragma once

#include <vorn/processor.hpp>

namespace vorn {

// Off graph: values computed by the trait processors' off-graph operations; nothing is cached
// unless set.
class OffGraphNoConvertNoDebug : public BTraitableProcessor {
 public:
  void invalidate_value(BTraitable& obj, const BTrait& trait, const py::tuple& args) override;
  void invalidate_value(BTraitable& obj, const BTrait& trait) override;
  py::object get_value(BTraitable& obj, const BTrait& trait, const py::tuple& args) override;
  py::object get_value(BTraitable& obj, const BTrait& trait) override;
  py::object get_choices(BTraitable& obj, const BTrait& trait) override;
  py::object get_style_sheet(BTraitable& obj, const BTrait& trait) override;
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
  py::object raw_set_value(BTraitable& obj, const BTrait& trait, const py::object& value, const py::tuple& args) override;
  py::object raw_set_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
};

class OffGraphNoConvertDebug : public OffGraphNoConvertNoDebug {
 public:
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
};

class OffGraphConvertNoDebug : public OffGraphNoConvertNoDebug {
 public:
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
};

class OffGraphConvertDebug : public OffGraphNoConvertNoDebug {
 public:
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
};

// On graph: values cached in graph nodes with their dependencies recorded.
class OnGraphNoConvertNoDebug : public BTraitableProcessor {
 public:
  void invalidate_value(BTraitable& obj, const BTrait& trait, const py::tuple& args) override;
  void invalidate_value(BTraitable& obj, const BTrait& trait) override;
  py::object get_value(BTraitable& obj, const BTrait& trait, const py::tuple& args) override;
  py::object get_value(BTraitable& obj, const BTrait& trait) override;
  py::object get_choices(BTraitable& obj, const BTrait& trait) override;
  py::object get_style_sheet(BTraitable& obj, const BTrait& trait) override;
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
  py::object raw_set_value(BTraitable& obj, const BTrait& trait, const py::object& value, const py::tuple& args) override;
  py::object raw_set_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
  py::dict find_dependencies(BTraitable& obj, const BTrait& trait, const py::dict& classes) override;
};

class OnGraphNoConvertDebug : public OnGraphNoConvertNoDebug {
 public:
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
};

class OnGraphConvertNoDebug : public OnGraphNoConvertNoDebug {
 public:
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
};

class OnGraphConvertDebug : public OnGraphNoConvertNoDebug {
 public:
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;
};

}  // namespace vorn
