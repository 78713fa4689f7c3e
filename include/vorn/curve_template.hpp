// Interpolating curves: CurveTemplate<T> over ascending (time, value) points. Plain C++ (no
// Python, no pybind11): code that computes on curves includes this header; <vorn/curves.hpp> adds
// BDateCurve, the curve keyed by Python dates.
#pragma once

#include <vorn/error.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace vorn {

// How a curve computes values between (and, for the step kinds, outside) its points.
enum class IPKind : std::int32_t {
  NO_INTERP = 0,
  ZERO = 1,
  LINEAR = 2,
  NEAREST = 3,
  NEAREST_UP = 4,
  PREVIOUS = 5,
  NEXT = 6,
  SLINEAR = 7,
  QUADRATIC = 8,
  CUBIC = 9,
};

// What the interpolating kinds return outside the points: the line through the two outermost
// points on that side, or a fixed value per side.
enum class Extrap : std::int32_t { LINEAR = 0, FLAT = 1 };

// A one-dimensional curve: strictly ascending times of type T, one double value per time, an
// interpolation kind, an extrapolation and an optional beginning of time before which the curve
// has no value (NaN). Arithmetic on times is done in double. Times are strictly ascending and
// never NaN: the constructor and set_times refuse other times, and update, update_many and
// remove keep them so. Errors are value errors (`KernelError`, ValueError in Python).
template <class T>
class [[gnu::visibility("default")]] CurveTemplate {
 public:
  using time_type = T;

  CurveTemplate() = default;
  // Refuses arrays of different lengths, then times that are not strictly ascending or are NaN.
  CurveTemplate(std::vector<T> times, std::vector<double> values);
  CurveTemplate(const CurveTemplate&) = default;
  CurveTemplate(CurveTemplate &&) noexcept = default;
  CurveTemplate& operator=(const CurveTemplate&) = default;
  CurveTemplate& operator=(CurveTemplate&&) noexcept = default;
  ~CurveTemplate() = default;

  double value(T t) const;
  // out[i] = value(times[i]) for i < n, with the checks that do not depend on t made once.
  // Raises as value() does, at the first time that raises; out is then partly written.
  void value_many(const T* times, std::size_t n, double* out) const;
  void update(T t, double v);
  // The result of update(times[i], values[i]) for i upward (a later duplicate time wins), in
  // O(n + m log m) for m new points instead of O(n) per point. All-or-nothing on bad input.
  void update_many(const std::vector<T>& times, const std::vector<double>& values);
  bool remove(T t);

  // Replace one array without a length check. A curve whose arrays differ in length refuses to
  // evaluate or change until the other array is set to match. set_times refuses times that are
  // not strictly ascending or are NaN, leaving the curve as it was.
  void set_times(std::vector<T> times);
  void set_values(std::vector<double> values) { m_values = std::move(values); }
  const std::vector<T>& times() const noexcept { return m_times; }
  const std::vector<double>& values() const noexcept { return m_values; }
  int size() const noexcept { return static_cast<int>(m_times.size()); }

  void set_ip_kind(IPKind kind);
  void set_flat(double before, double after) noexcept;
  void set_linear() noexcept { m_extrap = Extrap::LINEAR; }
  void set_beginning_of_time(T t) noexcept;
  void clear_beginning_of_time() noexcept { m_has_beginning_of_time = false; }
  T beginning_of_time() const noexcept { return m_beginning_of_time; }
  bool has_beginning_of_time() const noexcept { return m_has_beginning_of_time; }
  // The remaining state, for copies kept outside the process (pickling).
  IPKind ip_kind() const noexcept { return m_kind; }
  Extrap extrapolation() const noexcept { return m_extrap; }
  double flat_before() const noexcept { return m_flat_before; }
  double flat_after() const noexcept { return m_flat_after; }

 protected:
  static int min_points(IPKind kind) noexcept;
  // Raises unless every time is a number and each is above the one before.
  static void check_ascending(const std::vector<T>& times);
  // Raises when set_times/set_values left the two arrays of different lengths.
  void check_same_length() const;

 private:
  std::size_t lower_bound(T t) const noexcept;
  std::size_t upper_bound(T t) const noexcept;
  bool find_exact(T t, std::size_t & pos) const noexcept;
  double value_at(T t) const;
  double before_first(T t) const;
  double after_last(T t) const;
  double inside(T t) const;
  double nearest(T t, bool tie_to_later) const noexcept;
  double linear(T t) const noexcept { return interpolate(bracket(t), t); }
  std::size_t bracket(T t) const noexcept;
  double interpolate(std::size_t lo, T t) const noexcept;
  void linear_many(const T* times, std::size_t n, double* out) const;
  void merge_sorted(std::vector<T> & times, std::vector<double> & values);

  std::vector<T> m_times;
  std::vector<double> m_values;
  IPKind m_kind = IPKind::LINEAR;
  Extrap m_extrap = Extrap::LINEAR;
  double m_flat_before = std::numeric_limits<double>::quiet_NaN();
  double m_flat_after = std::numeric_limits<double>::quiet_NaN();
  bool m_has_beginning_of_time = false;
  T m_beginning_of_time = 0;
};

extern template class CurveTemplate<double>;
extern template class CurveTemplate<int>;

}  // namespace vorn
