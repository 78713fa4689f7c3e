// Python registration of the curves family: IPKind, Extrap, BCurve, BDateCurve.
#include "module/bindings.hpp"

#include <vorn/curves.hpp>

#include <pybind11/stl.h>

#include <vector>

namespace vorn::bind {

namespace {

using Curve = CurveTemplate<double>;

void bind_enums(py::module_& m) {
  py::enum_<IPKind>(m, "IPKind")
      .value("NO_INTERP", IPKind::NO_INTERP)
      .value("ZERO", IPKind::ZERO)
      .value("LINEAR", IPKind::LINEAR)
      .value("NEAREST", IPKind::NEAREST)
      .value("NEAREST_UP", IPKind::NEAREST_UP)
      .value("PREVIOUS", IPKind::PREVIOUS)
      .value("NEXT", IPKind::NEXT)
      .value("SLINEAR", IPKind::SLINEAR)
      .value("QUADRATIC", IPKind::QUADRATIC)
      .value("CUBIC", IPKind::CUBIC);
  py::enum_<Extrap>(m, "Extrap").value("LINEAR", Extrap::LINEAR).value("FLAT", Extrap::FLAT);
}

void bind_curve(py::module_& m) {
  py::class_<Curve>(m, "BCurve")
      .def(py::init<>())
      .def(py::init<std::vector<double>, std::vector<double>>())
      .def("update", &Curve::update)
      .def("update_many", &Curve::update_many)
      .def("remove", &Curve::remove)
      .def("value", &Curve::value)
      .def("set_ip_kind", &Curve::set_ip_kind)
      .def("set_beginning_of_time", &Curve::set_beginning_of_time)
      .def("clear_beginning_of_time", &Curve::clear_beginning_of_time)
      .def("set_linear", &Curve::set_linear)
      .def("set_flat", &Curve::set_flat)
      .def_property_readonly("times", [](const Curve& c) { return py::cast(c.times()); })
      .def_property_readonly("values", [](const Curve& c) { return py::cast(c.values()); })
      .def_property_readonly("size", &Curve::size);
}

void bind_date_curve(py::module_& m) {
  using C = BDateCurve;
  py::class_<C>(m, "BDateCurve")
      .def(py::init<>())
      .def(py::init<std::vector<int>, std::vector<double>>())
      .def("set_times", &C::set_times)
      .def("set_values", &C::set_values)
      .def("set_dates", &C::set_dates)
      .def("start_time", &C::start_time)
      .def("end_time", &C::end_time)
      .def("set_beginning_of_time", [](C& c, int ordinal) { c.set_beginning_of_time(ordinal); })
      .def("set_beginning_of_time", [](C& c, const py::object& date) { c.set_beginning_of_time(date); })
      .def("update", [](C& c, const py::object& date, double v) { c.update(date, v); })
      .def("update_many",
           [](C& c, const py::list& dates, const std::vector<double>& values) { c.update_many(dates, values); })
      .def("remove", [](C& c, const py::object& date) { return c.remove(date); })
      .def("value", [](const C& c, const py::object& date) { return c.value(date); })
      .def("set_ip_kind", &C::set_ip_kind)
      .def("clear_beginning_of_time", &C::clear_beginning_of_time)
      .def("set_linear", &C::set_linear)
      .def("set_flat", &C::set_flat)
      .def("dates_values", &C::dates_values, py::arg("min_date") = py::none(), py::arg("max_date") = py::none())
      .def_property_readonly("beginning_of_time_as_date", &C::beginning_of_time_as_date)
      .def_property_readonly("beginning_of_time", &C::beginning_of_time)
      .def_property_readonly("times", [](const C& c) { return py::cast(c.times()); })
      .def_property_readonly("values", [](const C& c) { return py::cast(c.values()); })
      .def_property_readonly("dates", &C::dates)
      .def_property_readonly("size", &C::size);
}

}  // namespace

void bind_curves(py::module_& m) {
  bind_enums(m);
  bind_curve(m);
  bind_date_curve(m);
}

}  // namespace vorn::bind
