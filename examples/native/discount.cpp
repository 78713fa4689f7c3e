// A native pricing helper in its own extension module: present values from the kernel's date
// curve, computed in C++ on the curve object that Python code holds.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vorn/curves.hpp>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace {

// Sum of amounts[i] * exp(-r(d_i) * years(as_of, d_i)) over the flows after as_of, with r read
// from the curve of continuously compounded zero rates. Dates are day ordinals.
double present_value(const vorn::BDateCurve& zero_rates, int as_of, const std::vector<int>& days,
                     const std::vector<double>& amounts) {
  if (days.size() != amounts.size()) throw std::invalid_argument("present_value: days and amounts differ in length");
  double total = 0.0;
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (days[i] <= as_of) continue;
    const double years = (days[i] - as_of) / 365.0;
    total += amounts[i] * std::exp(-zero_rates.value(days[i]) * years);  // CurveTemplate<int>::value
  }
  return total;
}

}  // namespace

PYBIND11_MODULE(vorn_native_example, m) {
  m.doc() = "present values on the vorn kernel's BDateCurve, natively";
  m.def("present_value", &present_value, py::arg("zero_rates"), py::arg("as_of"), py::arg("days"), py::arg("amounts"),
        "Present value of amounts paid on days (ordinals) after as_of, discounted on zero_rates.");
}
