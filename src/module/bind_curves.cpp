// Python registration of the curves family: IPKind, Extrap, BCurve, BDateCurve. Besides the
// members, the glue that the plain C++ curves leave to Python: lookups over NumPy arrays, and the
// state that pickling and copying go through.
#include "module/bindings.hpp"

#include <vorn/curves.hpp>
#include <vorn/linkage.hpp>

#include <datetime.h>
#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vorn::bind {

namespace {

using Curve = CurveTemplate<double>;
using IntCurve = CurveTemplate<int>;

// ---- lookups over arrays ------------------------------------------------------------------

// From this many lookups on, the loop runs without the interpreter lock, on a private copy of
// the curve (another thread may change the curve meanwhile). Below it, the copy and the lock
// hand-over would cost more than they free.
constexpr std::size_t kReleaseAt = 1 << 14;

// eval(curve) with the lock released for large batches; eval is plain C++ (no Python objects).
template <class C, class F>
void evaluate(const C& curve, std::size_t n, F&& eval) {
  if (n < kReleaseAt || static_cast<std::size_t>(curve.size()) > n) {
    eval(curve);
    return;
  }
  const C snapshot = curve;
  py::gil_scoped_release release;
  eval(snapshot);
}

std::vector<py::ssize_t> shape_of(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

std::string dtype_text(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// BCurve.value over an array of real numbers (any shape, layout, byte order or real dtype;
// converted to contiguous float64 as needed): an array of the same shape.
py::array_t<double> curve_values(const Curve& curve, const py::array& times) {
  const char kind = times.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
    throw py::type_error(
        fmt::format("BCurve.value: an array of times must hold real numbers, not {}", dtype_text(times)));
  const auto in = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(times);
  if (!in) throw py::error_already_set();
  py::array_t<double> out(shape_of(times));
  const std::size_t n = static_cast<std::size_t>(in.size());
  const double* t = in.data();
  double* o = out.mutable_data();
  evaluate(curve, n, [&](const Curve& c) { c.value_many(t, n, o); });
  return out;
}

// Ordinals of the date arrays; NaT becomes this marker (no date has it) and looks up NaN.
constexpr int kNaT = std::numeric_limits<int>::min();
constexpr std::int64_t kEpochOrdinal = 719163;  // date(1970, 1, 1).toordinal()
constexpr std::int64_t kMaxOrdinal = 3652059;   // date(9999, 12, 31).toordinal()

// date.toordinal() from the fields of a date or datetime, without a Python call.
int ordinal_of_fields(PyObject* date) {
  static constexpr int kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int y = PyDateTime_GET_YEAR(date), m = PyDateTime_GET_MONTH(date), d = PyDateTime_GET_DAY(date);
  const int y1 = y - 1;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return y1 * 365 + y1 / 4 - y1 / 100 + y1 / 400 + kDaysBeforeMonth[m - 1] + (m > 2 && leap ? 1 : 0) + d;
}

std::vector<int> ordinals_of_datetime64(const py::array& dates) {
  const py::array days = dates.attr("astype")("datetime64[D]").attr("view")("int64");
  const auto in = py::array_t<std::int64_t, py::array::c_style>::ensure(days);
  if (!in) throw py::error_already_set();
  std::vector<int> ordinals(static_cast<std::size_t>(in.size()));
  const std::int64_t* day = in.data();
  for (std::size_t i = 0; i < ordinals.size(); ++i) {
    if (day[i] == std::numeric_limits<std::int64_t>::min()) {
      ordinals[i] = kNaT;
      continue;
    }
    if (day[i] < 1 - kEpochOrdinal || day[i] > kMaxOrdinal - kEpochOrdinal)
      throw py::value_error(
          fmt::format("BDateCurve.value: element {} of the datetime64 array lies outside the years 1 to 9999", i));
    ordinals[i] = static_cast<int>(day[i] + kEpochOrdinal);
  }
  return ordinals;
}

// Elements that are not dates go through date.toordinal, which refuses them as a scalar call does.
std::vector<int> ordinals_of_objects(const py::array& dates) {
  const py::array in = py::array::ensure(dates, py::array::c_style);
  if (!in) throw py::error_already_set();
  std::vector<int> ordinals(static_cast<std::size_t>(in.size()));
  PyObject* const* items = static_cast<PyObject* const*>(in.data());
  for (std::size_t i = 0; i < ordinals.size(); ++i) {
    PyObject* item = items[i];
    ordinals[i] =
        item != nullptr && PyDate_Check(item) ? ordinal_of_fields(item) : PyLinkage::toordinal(py::handle(item));
  }
  return ordinals;
}

// BDateCurve.value over a datetime64 array (any unit; the day counts) or an array of dates.
py::array_t<double> date_curve_values(const BDateCurve& curve, const py::array& dates) {
  const char kind = dates.dtype().kind();
  if (kind != 'M' && kind != 'O')
    throw py::type_error(fmt::format(
        "BDateCurve.value: an array of dates must be datetime64 or hold date objects, not {}", dtype_text(dates)));
  const std::vector<int> ordinals = kind == 'M' ? ordinals_of_datetime64(dates) : ordinals_of_objects(dates);
  py::array_t<double> out(shape_of(dates));
  const std::size_t n = ordinals.size();
  const int* t = ordinals.data();
  double* o = out.mutable_data();
  evaluate(static_cast<const IntCurve&>(curve), n, [&](const IntCurve& c) {
    c.value_many(t, 0, o);  // the curve's own checks, even when every element is NaT
    // Runs of dates between the NaTs go to the curve in one call each.
    for (std::size_t i = 0; i < n;) {
      if (t[i] == kNaT) {
        o[i++] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      std::size_t j = i;
      while (j < n && t[j] != kNaT) ++j;
      c.value_many(t + i, j - i, o + i);
      i = j;
    }
  });
  return out;
}

py::object date_curve_value(const BDateCurve& curve, const py::object& date_or_array) {
  if (py::isinstance<py::array>(date_or_array))
    return date_curve_values(curve, py::reinterpret_borrow<py::array>(date_or_array));
  // A date's ordinal from its fields is what date.toordinal returns, without the Python call.
  PyObject* date = date_or_array.ptr();
  if (PyDate_Check(date)) return py::float_(curve.value(ordinal_of_fields(date)));
  return py::float_(curve.value(date_or_array));
}

// ---- pickling and copying ------------------------------------------------------------------

// State layout, versioned so that pickles kept in stores stay readable:
// (1, times, values, kind, extrapolation, flat before, flat after, has beginning of time, it).
constexpr int kStateVersion = 1;

template <class C>
py::tuple curve_state(const C& c) {
  return py::make_tuple(kStateVersion, py::cast(c.times()), py::cast(c.values()), static_cast<int>(c.ip_kind()),
                        static_cast<int>(c.extrapolation()), c.flat_before(), c.flat_after(), c.has_beginning_of_time(),
                        c.beginning_of_time());
}

// Every member through the checking setters: a tampered state raises instead of making a curve
// that looks up wrong values. Two lists of different lengths (left so by set_times/set_values)
// are restored as they were.
template <class C>
C curve_from_checked_state(const py::tuple& state, const char* cls) {
  using T = typename C::time_type;
  if (state.size() != 9 || !py::isinstance<py::int_>(state[0]) || state[0].cast<int>() != kStateVersion)
    throw py::value_error(fmt::format("{}: cannot restore a curve from this state (not made by this version)", cls));
  C c;
  c.set_times(state[1].cast<std::vector<T>>());
  c.set_values(state[2].cast<std::vector<double>>());
  c.set_ip_kind(static_cast<IPKind>(state[3].cast<std::int32_t>()));
  const auto extrap = state[4].cast<std::int32_t>();
  if (extrap != static_cast<std::int32_t>(Extrap::LINEAR) && extrap != static_cast<std::int32_t>(Extrap::FLAT))
    throw py::value_error(fmt::format("{}: unknown extrapolation {} in the state", cls, extrap));
  c.set_flat(state[5].cast<double>(), state[6].cast<double>());
  if (extrap == static_cast<std::int32_t>(Extrap::LINEAR)) c.set_linear();
  c.set_beginning_of_time(state[8].cast<T>());
  if (!state[7].cast<bool>()) c.clear_beginning_of_time();
  return c;
}

template <class C>
C curve_from_state(const py::tuple& state, const char* cls) {
  try {
    return curve_from_checked_state<C>(state, cls);
  } catch (const py::cast_error&) {
    throw py::type_error(fmt::format("{}: cannot restore a curve from a state holding values of other types", cls));
  }
}

// copyreg.__newobj__, looked up once when the module is made.
py::handle g_newobj;

// __setstate__ makes the curve (pybind11 runs it as a constructor on an instance made by
// __new__). __reduce__ gives (copyreg.__newobj__, (class,), state), which every pickle protocol
// and copy/deepcopy follow alike; a refused state raises before the curve exists.
template <class C, class Class>
void add_pickling(Class& cls, const char* name) {
  cls.def(py::pickle([](const C& c) { return curve_state(c); },
                     [name](const py::tuple& state) { return curve_from_state<C>(state, name); }))
      .def("__reduce__", [](const py::object& self) {
        return py::make_tuple(g_newobj, py::make_tuple(PyLinkage::type(self)), self.attr("__getstate__")());
      });
}

// ---- registration --------------------------------------------------------------------------

constexpr const char* kTimeDoc = "The curve's value at the time.";
constexpr const char* kTimesDoc =
    "The values at an array of real times (any shape and real dtype): a float64 array of the same\n"
    "shape, equal to one call per time.";
constexpr const char* kDateValueDoc =
    "value(date) -> float: the curve's value at the date (a datetime counts by its date).\n"
    "value(array) -> numpy array: the values at an array of datetime64 (any unit: the day counts;\n"
    "NaT gives NaN) or of date objects; a float64 array of the same shape, equal to one call per date.";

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
  py::class_<Curve> cls(m, "BCurve");
  cls.def(py::init<>())
      .def(py::init<std::vector<double>, std::vector<double>>())
      .def("update", &Curve::update)
      .def("update_many", &Curve::update_many)
      .def("remove", &Curve::remove)
      // A float takes the first form; an array never converts to a float (see curve_values).
      .def("value", &Curve::value, kTimeDoc)
      .def("value", &curve_values, kTimesDoc)
      .def("set_ip_kind", &Curve::set_ip_kind)
      .def("set_beginning_of_time", &Curve::set_beginning_of_time)
      .def("clear_beginning_of_time", &Curve::clear_beginning_of_time)
      .def("set_linear", &Curve::set_linear)
      .def("set_flat", &Curve::set_flat)
      .def_property_readonly("times", [](const Curve& c) { return py::cast(c.times()); })
      .def_property_readonly("values", [](const Curve& c) { return py::cast(c.values()); })
      .def_property_readonly("size", &Curve::size);
  add_pickling<Curve>(cls, "BCurve");
}

void bind_date_curve(py::module_& m) {
  using C = BDateCurve;
  py::class_<C> cls(m, "BDateCurve");
  cls.def(py::init<>())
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
      // One entry for both forms: a failed overload attempt would cost every date lookup.
      .def("value", &date_curve_value, kDateValueDoc)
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
  add_pickling<C>(cls, "BDateCurve");
}

}  // namespace

void bind_curves(py::module_& m) {
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  g_newobj = py::object(py::module_::import("copyreg").attr("__newobj__")).release();  // kept for good
  bind_enums(m);
  bind_curve(m);
  bind_date_curve(m);
}

}  // namespace vorn::bind
