// CurveTemplate<T>: searches, evaluation, point updates and the batch merge of update_many.
#include <vorn/curve_template.hpp>
#include <vorn/error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

namespace vorn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
bool is_nan(T t) noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(t);
  } else {
    return false;
  }
}

// Times are converted before any arithmetic: int differences cannot overflow this way.
template <class T>
double as_double(T t) noexcept {
  return static_cast<double>(t);
}

// Neither time is less than the other; for double times NaN equals nothing (and -0 equals 0).
template <class T>
bool same_time(T a, T b) noexcept {
  return a == b;
}

// The step kinds answer outside the points with the nearest end value.
bool is_step_kind(IPKind kind) noexcept {
  switch (kind) {
    case IPKind::ZERO:
    case IPKind::NEAREST:
    case IPKind::NEAREST_UP:
    case IPKind::PREVIOUS:
    case IPKind::NEXT:
      return true;
    default:
      return false;
  }
}

// Binary search over ascending times: the first position whose time is not `before` the key.
// Branch-free halving (a conditional move per step), so random keys cost no mispredictions.
template <class T, class Before>
std::size_t first_not(const std::vector<T>& times, Before before) noexcept {
  if (times.empty()) return 0;
  const T* base = times.data();
  std::size_t len = times.size();
  while (len > 1) {
    const std::size_t half = len / 2;
    base = before(base[half]) ? base + half : base;
    len -= half;
  }
  return static_cast<std::size_t>(base - times.data()) + (before(*base) ? 1 : 0);
}

[[noreturn]] void throw_length_mismatch() {
  throw value_error("CurveTemplate: times and values must have the same length");
}

template <class T>
void check_not_nan(T t) {
  if (is_nan(t)) throw value_error("CurveTemplate: time must not be NaN");
}

// Shortest text that reads back as the same time.
template <class T>
std::string time_text(T t) {
  return fmt::format("{}", t);
}

// The m new points of a batch, ascending and without repeated times: for each time the first
// spelling of the time (as a first insert would store it) with the last value given for it.
template <class T>
void sorted_unique_batch(const std::vector<T>& times, const std::vector<double>& values, std::vector<T>& out_times,
                         std::vector<double>& out_values) {
  const std::size_t m = times.size();
  out_times.reserve(m);
  out_values.reserve(m);
  const auto push = [&](T t, double v) {
    if (!out_times.empty() && same_time(out_times.back(), t)) {
      out_values.back() = v;
      return;
    }
    out_times.push_back(t);
    out_values.push_back(v);
  };
  if (std::is_sorted(times.begin(), times.end())) {
    for (std::size_t i = 0; i < m; ++i) push(times[i], values[i]);
    return;
  }
  std::vector<std::pair<T, std::size_t>> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = {times[i], i};
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
  });
  for (const auto& [t, i] : order) push(t, values[i]);
}

}  // namespace

template <class T>
CurveTemplate<T>::CurveTemplate(std::vector<T> times, std::vector<double> values) {
  if (times.size() != values.size()) throw_length_mismatch();
  check_ascending(times);
  m_times = std::move(times);
  m_values = std::move(values);
}

template <class T>
void CurveTemplate<T>::set_times(std::vector<T> times) {
  check_ascending(times);
  m_times = std::move(times);
}

// Lookups bisect the times, so times out of order would give wrong values without an error.
template <class T>
void CurveTemplate<T>::check_ascending(const std::vector<T>& times) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    check_not_nan(times[i]);
    if (i == 0 || times[i - 1] < times[i]) continue;
    throw value_error(
        fmt::format("CurveTemplate: times must be strictly ascending; times[{}] = {} does not follow times[{}] = {}", i,
                    time_text(times[i]), i - 1, time_text(times[i - 1])));
  }
}

template <class T>
int CurveTemplate<T>::min_points(IPKind kind) noexcept {
  switch (kind) {
    case IPKind::NO_INTERP:
      return 0;
    case IPKind::ZERO:
      return 1;
    case IPKind::QUADRATIC:
      return 3;
    case IPKind::CUBIC:
      return 4;
    default:
      return 2;
  }
}

template <class T>
void CurveTemplate<T>::check_same_length() const {
  if (m_times.size() == m_values.size()) return;
  throw value_error("CurveTemplate: the curve has " + std::to_string(m_times.size()) + " times but " +
                    std::to_string(m_values.size()) + " values; set both to the same length first");
}

template <class T>
void CurveTemplate<T>::set_ip_kind(IPKind kind) {
  const auto raw = static_cast<std::int32_t>(kind);
  if (raw < static_cast<std::int32_t>(IPKind::NO_INTERP) || raw > static_cast<std::int32_t>(IPKind::CUBIC))
    throw value_error("CurveTemplate: unknown interpolation kind " + std::to_string(raw));
  m_kind = kind;
}

template <class T>
void CurveTemplate<T>::set_flat(double before, double after) noexcept {
  m_extrap = Extrap::FLAT;
  m_flat_before = before;
  m_flat_after = after;
}

template <class T>
void CurveTemplate<T>::set_beginning_of_time(T t) noexcept {
  m_beginning_of_time = t;
  m_has_beginning_of_time = true;
}

// ---- searches -----------------------------------------------------------------------------

template <class T>
std::size_t CurveTemplate<T>::lower_bound(T t) const noexcept {
  return first_not(m_times, [t](T time) { return time < t; });
}

template <class T>
std::size_t CurveTemplate<T>::upper_bound(T t) const noexcept {
  return first_not(m_times, [t](T time) { return !(t < time); });
}

template <class T>
bool CurveTemplate<T>::find_exact(T t, std::size_t& pos) const noexcept {
  pos = lower_bound(t);
  return pos < m_times.size() && same_time(m_times[pos], t);
}

// ---- evaluation ---------------------------------------------------------------------------

template <class T>
double CurveTemplate<T>::value(T t) const {
  check_same_length();
  return value_at(t);
}

template <class T>
void CurveTemplate<T>::value_many(const T* times, std::size_t n, double* out) const {
  check_same_length();
  const bool line_kind = m_kind == IPKind::LINEAR || m_kind == IPKind::SLINEAR;
  if (line_kind && m_times.size() >= 2) return linear_many(times, n, out);
  for (std::size_t i = 0; i < n; ++i) out[i] = value_at(times[i]);
}

// value_many for the line kinds: a time inside the points first tries the bracket of the time
// before it, so ascending or clustered times skip most searches. The bracket found is the one
// value() finds, so the results are the same.
template <class T>
void CurveTemplate<T>::linear_many(const T* times, std::size_t n, double* out) const {
  const T* own = m_times.data();
  const std::size_t last = m_times.size() - 2;
  const T first_time = own[0], last_time = own[last + 1];
  std::size_t lo = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const T t = times[i];
    const bool inside = !(t < first_time) && !(last_time < t) && !(m_has_beginning_of_time && t < m_beginning_of_time);
    if (!inside) {  // NaN, before the beginning of time, outside the points
      out[i] = value_at(t);
      continue;
    }
    if (t < own[lo] || (lo < last && !(t < own[lo + 1]))) lo = bracket(t);
    out[i] = interpolate(lo, t);
  }
}

// value() once the arrays are known to have the same length.
template <class T>
double CurveTemplate<T>::value_at(T t) const {
  std::size_t pos = 0;
  if (m_kind == IPKind::NO_INTERP) return find_exact(t, pos) ? m_values[pos] : kNaN;
  if (m_times.size() < static_cast<std::size_t>(min_points(m_kind))) {
    if (find_exact(t, pos)) return m_values[pos];
    throw value_error("CurveTemplate: not enough data points for interpolation");
  }
  if (m_has_beginning_of_time && t < m_beginning_of_time) return kNaN;
  if (is_nan(t)) return kNaN;
  if (t < m_times.front()) return before_first(t);
  if (m_times.back() < t) return after_last(t);
  return inside(t);
}

template <class T>
double CurveTemplate<T>::before_first(T t) const {
  if (is_step_kind(m_kind)) return m_values.front();
  if (m_extrap == Extrap::FLAT) return m_flat_before;
  const double d = as_double(m_times[1]) - as_double(m_times[0]);
  if (d == 0) return m_values[0];
  return m_values[0] + ((as_double(t) - as_double(m_times[0])) / d) * (m_values[1] - m_values[0]);
}

template <class T>
double CurveTemplate<T>::after_last(T t) const {
  if (is_step_kind(m_kind)) return m_values.back();
  if (m_extrap == Extrap::FLAT) return m_flat_after;
  const std::size_t n = m_times.size();
  const double d = as_double(m_times[n - 1]) - as_double(m_times[n - 2]);
  if (d == 0) return m_values[n - 1];
  return (m_values[n - 1] - m_values[n - 2]) * ((as_double(t) - as_double(m_times[n - 1])) / d) + m_values[n - 1];
}

// t lies within [first time, last time]; the index clamps are a second guard for the arrays.
template <class T>
double CurveTemplate<T>::inside(T t) const {
  const std::size_t n = m_times.size();
  switch (m_kind) {
    case IPKind::ZERO:
    case IPKind::PREVIOUS:
      return m_values[std::max<std::size_t>(upper_bound(t), 1) - 1];
    case IPKind::NEXT:
      return m_values[std::min(lower_bound(t), n - 1)];
    case IPKind::NEAREST:
      return nearest(t, false);
    case IPKind::NEAREST_UP:
      return nearest(t, true);
    case IPKind::LINEAR:
    case IPKind::SLINEAR:
      return linear(t);
    default:
      throw value_error("CurveTemplate: interpolation kind not yet implemented");
  }
}

template <class T>
double CurveTemplate<T>::nearest(T t, bool tie_to_later) const noexcept {
  const std::size_t p = std::min(lower_bound(t), m_times.size() - 1);
  if (p == 0) return m_values[0];
  if (same_time(m_times[p], t)) return m_values[p];
  const double below = as_double(t) - as_double(m_times[p - 1]);
  const double above = as_double(m_times[p]) - as_double(t);
  const bool later = tie_to_later ? above <= below : above < below;
  return later ? m_values[p] : m_values[p - 1];
}

// The bracket [lo, lo + 1] of t among the ascending times: lo is the last position before the
// last point whose time is not after t (the interval holding t; the last interval for the last
// time). Branch-free halving, as in first_not.
template <class T>
std::size_t CurveTemplate<T>::bracket(T t) const noexcept {
  const T* times = m_times.data();
  std::size_t lo = 0, len = m_times.size() - 1;
  while (len > 1) {
    const std::size_t half = len / 2;
    lo = t < times[lo + half] ? lo : lo + half;
    len -= half;
  }
  return lo;
}

template <class T>
double CurveTemplate<T>::interpolate(std::size_t lo, T t) const noexcept {
  const std::size_t hi = lo + 1;
  const double d = as_double(m_times[hi]) - as_double(m_times[lo]);
  if (d == 0) return m_values[lo];
  return (m_values[hi] - m_values[lo]) * ((as_double(t) - as_double(m_times[lo])) / d) + m_values[lo];
}

// ---- changes ------------------------------------------------------------------------------

template <class T>
void CurveTemplate<T>::update(T t, double v) {
  check_not_nan(t);
  check_same_length();
  std::size_t pos = 0;
  if (find_exact(t, pos)) {
    m_values[pos] = v;
    return;
  }
  m_times.insert(m_times.begin() + static_cast<std::ptrdiff_t>(pos), t);
  m_values.insert(m_values.begin() + static_cast<std::ptrdiff_t>(pos), v);
}

template <class T>
bool CurveTemplate<T>::remove(T t) {
  check_same_length();
  std::size_t pos = 0;
  if (!find_exact(t, pos)) return false;
  m_times.erase(m_times.begin() + static_cast<std::ptrdiff_t>(pos));
  m_values.erase(m_values.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

template <class T>
void CurveTemplate<T>::update_many(const std::vector<T>& times, const std::vector<double>& values) {
  if (times.size() != values.size()) throw_length_mismatch();
  for (const T t : times) check_not_nan(t);
  check_same_length();
  if (times.empty()) return;
  std::vector<T> new_times;
  std::vector<double> new_values;
  sorted_unique_batch(times, values, new_times, new_values);
  merge_sorted(new_times, new_values);
}

// Merges ascending, repeat-free batch points into the curve. A batch time already stored
// replaces the value of the first stored point with that time (as update does) and is dropped
// from the batch; the rest are merged in place from the back, so only the points after the
// first new time move.
template <class T>
void CurveTemplate<T>::merge_sorted(std::vector<T>& times, std::vector<double>& values) {
  const std::size_t n = m_times.size();
  const std::size_t first = lower_bound(times.front());
  std::size_t kept = 0;
  for (std::size_t i = first, j = 0; j < times.size(); ++j) {
    while (i < n && m_times[i] < times[j]) ++i;
    if (i < n && same_time(m_times[i], times[j])) {
      m_values[i] = values[j];
      continue;
    }
    times[kept] = times[j];
    values[kept] = values[j];
    ++kept;
  }
  if (kept == 0) return;
  m_times.resize(n + kept);
  m_values.resize(n + kept);
  std::size_t i = n, j = kept, w = n + kept;
  while (j > 0) {
    --w;
    if (i > first && times[j - 1] < m_times[i - 1]) {
      --i;
      m_times[w] = m_times[i];
      m_values[w] = m_values[i];
    } else {
      --j;
      m_times[w] = times[j];
      m_values[w] = values[j];
    }
  }
}

template class CurveTemplate<double>;
template class CurveTemplate<int>;

}  // namespace vorn
