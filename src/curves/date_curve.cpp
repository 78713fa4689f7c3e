// BDateCurve: the int curve seen through Python dates (day ordinals via the linkage).
#include <vorn/curves.hpp>
#include <vorn/error.hpp>
#include <vorn/linkage.hpp>

#include <limits>

namespace vorn {

namespace {

// Dates are converted in list order and their order is not checked here. set_times and update_many
// check the resulting ordinals, so bad order is reported there in terms of ordinals.
std::vector<int> to_ordinals(const py::list& dates) {
  std::vector<int> ordinals;
  ordinals.reserve(dates.size());
  for (const py::handle date : dates) ordinals.push_back(PyLinkage::toordinal(date));
  return ordinals;
}

// With None as a bound, the int limits are used, so every stored ordinal passes the inclusive test
// in dates_values.
int ordinal_or(const py::handle& date, int unbounded) {
  return date.is_none() ? unbounded : PyLinkage::toordinal(date);
}

}  // namespace

void BDateCurve::update(const py::handle& date, double v) { update(PyLinkage::toordinal(date), v); }

void BDateCurve::update_many(const py::list& dates, const std::vector<double>& values) {
  // Lengths are compared before any date is converted, so a mismatch fails with this message and
  // no conversion is attempted.
  if (dates.size() != values.size()) throw value_error("BDateCurve: dates and values must have the same length");
  update_many(to_ordinals(dates), values);
}

bool BDateCurve::remove(const py::handle& date) { return remove(PyLinkage::toordinal(date)); }

double BDateCurve::value(const py::handle& date) const { return value(PyLinkage::toordinal(date)); }

void BDateCurve::set_beginning_of_time(const py::handle& date) { set_beginning_of_time(PyLinkage::toordinal(date)); }

py::object BDateCurve::beginning_of_time_as_date() const {
  if (!has_beginning_of_time()) return py::none();
  return PyLinkage::fromordinal(beginning_of_time());
}

py::object BDateCurve::start_time() const {
  // An empty curve gives None instead of reading front() or back() of an empty vector.
  if (size() <= 0) return py::none();
  return PyLinkage::fromordinal(times().front());
}

py::object BDateCurve::end_time() const {
  if (size() <= 0) return py::none();
  return PyLinkage::fromordinal(times().back());
}

py::list BDateCurve::dates() const {
  py::list out(times().size());
  for (std::size_t i = 0; i < times().size(); ++i) out[i] = PyLinkage::fromordinal(times()[i]);
  return out;
}

void BDateCurve::set_dates(const py::list& dates) { set_times(to_ordinals(dates)); }

py::list BDateCurve::dates_values(const py::handle& min_date, const py::handle& max_date) const {
  // values() is indexed by the position in times(), so the two arrays must have the same length
  // first.
  check_same_length();
  const int lo = ordinal_or(min_date, std::numeric_limits<int>::min());
  const int hi = ordinal_or(max_date, std::numeric_limits<int>::max());
  py::list out;
  for (std::size_t i = 0; i < times().size(); ++i) {
    const int t = times()[i];
    // Both bounds are inclusive. For example, a min_date of None and a max_date with ordinal 100
    // keep every point with t <= 100.
    if (t < lo || t > hi) continue;
    out.append(py::make_tuple(PyLinkage::fromordinal(t), values()[i]));
  }
  return out;
}

}  // namespace vorn
