// Interpolating curves: CurveTemplate<T> (<vorn/curve_template.hpp>) and BDateCurve, the curve
// whose times are proleptic Gregorian day ordinals of Python dates.
#pragma once

#include <vorn/common.hpp>
#include <vorn/curve_template.hpp>

namespace vorn {

// A curve keyed by dates: CurveTemplate<int> over day ordinals (1 = 1 January of year 1), with
// the conversions to and from Python date objects through the linkage. Needs PyLinkage::init
// and the interpreter lock for every member that takes or returns a date.
class [[gnu::visibility("default")]] BDateCurve : public CurveTemplate<int> {
 public:
  using CurveTemplate<int>::CurveTemplate;
  using CurveTemplate<int>::remove;
  using CurveTemplate<int>::set_beginning_of_time;
  using CurveTemplate<int>::update;
  using CurveTemplate<int>::update_many;
  using CurveTemplate<int>::value;

  void update(const py::handle& date, double v);
  // All dates are converted before the curve changes: a refused element leaves it as it was.
  void update_many(const py::list& dates, const std::vector<double>& values);
  bool remove(const py::handle& date);
  double value(const py::handle& date) const;
  void set_beginning_of_time(const py::handle& date);
  py::object beginning_of_time_as_date() const;
  py::object start_time() const;
  py::object end_time() const;
  py::list dates() const;
  void set_dates(const py::list& dates);
  // (date, value) of every point with min_date <= date <= max_date (None: unbounded).
  py::list dates_values(const py::handle& min_date, const py::handle& max_date) const;
};

}  // namespace vorn
