// Native tests of CurveTemplate: every kind, extrapolation, beginning of time, minimum point
// counts, int times, and the batch update against point-by-point updates.
#include <gtest/gtest.h>

#include <vorn/curves.hpp>
#include <vorn/error.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <string>

using vorn::CurveTemplate;
using vorn::IPKind;
using Curve = CurveTemplate<double>;
using IntCurve = CurveTemplate<int>;

namespace {

// Each expected message is compared verbatim with what the library raises, so any change to the
// library's wording has to be made here too.
constexpr const char* kNotEnough = "CurveTemplate: not enough data points for interpolation";
constexpr const char* kNotImplemented = "CurveTemplate: interpolation kind not yet implemented";
constexpr const char* kLengths = "CurveTemplate: times and values must have the same length";

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const vorn::KernelError& e) {
    return e.kind() == vorn::ErrorKind::Value ? e.message() : "not a value error: " + e.message();
  }
  return "no error";
}

// Takes the curve by value, so the shared kTwoPoints is never changed; only the returned copy has
// the new kind.
Curve with_kind(Curve c, IPKind kind) {
  c.set_ip_kind(kind);
  return c;
}

// The points (1, 10) and (3, 30). Tests copy it before changing anything.
const Curve kTwoPoints({1.0, 3.0}, {10.0, 30.0});

}  // namespace

struct KindCase {
  IPKind kind;
  double t;
  double expected;
};

class KindTable : public ::testing::TestWithParam<KindCase> {};

// Points (1, 10) and (3, 30) under every implemented kind, inside, on and outside the points.
TEST_P(KindTable, TwoPoints) {
  const auto& c = GetParam();
  EXPECT_DOUBLE_EQ(with_kind(kTwoPoints, c.kind).value(c.t), c.expected)
      << "kind " << static_cast<int>(c.kind) << " at " << c.t;
}

// Worked cases: LINEAR at 2 gives 10 + (30 - 10) * (2 - 1) / (3 - 1) = 20, and the same line
// extends to 0 at t = 0 and 50 at t = 5. ZERO holds the left value (10 at 2), holds the first
// value before the first point and the last after the last. At the midpoint 2, NEAREST breaks the
// tie down to 10 and NEAREST_UP up to 30.
INSTANTIATE_TEST_SUITE_P(Curves, KindTable,
                         ::testing::Values(KindCase{IPKind::LINEAR, 2, 20}, KindCase{IPKind::LINEAR, 0, 0},
                                           KindCase{IPKind::LINEAR, 5, 50}, KindCase{IPKind::SLINEAR, 2.5, 25},
                                           KindCase{IPKind::ZERO, 2, 10}, KindCase{IPKind::ZERO, 3, 30},
                                           KindCase{IPKind::ZERO, 0, 10}, KindCase{IPKind::ZERO, 9, 30},
                                           KindCase{IPKind::PREVIOUS, 2.9, 10}, KindCase{IPKind::PREVIOUS, 1, 10},
                                           KindCase{IPKind::NEXT, 2, 30}, KindCase{IPKind::NEXT, 1, 10},
                                           KindCase{IPKind::NEXT, 0, 10}, KindCase{IPKind::NEXT, 7, 30},
                                           KindCase{IPKind::NEAREST, 2, 10}, KindCase{IPKind::NEAREST, 2.1, 30},
                                           KindCase{IPKind::NEAREST_UP, 2, 30}, KindCase{IPKind::NEAREST_UP, 1.9, 10},
                                           KindCase{IPKind::NEAREST, -4, 10}, KindCase{IPKind::NEAREST_UP, 8, 30}));

// NO_INTERP answers a time not stored with NaN rather than an error, even on an empty curve.
TEST(Curve, NoInterpAnswersOnlyStoredTimes) {
  const Curve c = with_kind(kTwoPoints, IPKind::NO_INTERP);
  EXPECT_EQ(c.value(3), 30);
  EXPECT_TRUE(std::isnan(c.value(2)));
  EXPECT_TRUE(std::isnan(c.value(100)));
  EXPECT_TRUE(std::isnan(with_kind(Curve(), IPKind::NO_INTERP).value(1)));
}

TEST(Curve, FlatAndLinearExtrapolation) {
  Curve c = kTwoPoints;
  // set_flat fixes the values returned left and right of the points; the inside is still
  // interpolated. set_linear goes back to extending the end lines.
  c.set_flat(-1, 99);
  EXPECT_EQ(c.value(0), -1);
  EXPECT_EQ(c.value(5), 99);
  EXPECT_EQ(c.value(2), 20);
  c.set_linear();
  EXPECT_EQ(c.value(0), 0);
  EXPECT_EQ(c.value(5), 50);
}

// CUBIC raises inside the points, even at the stored time 0, but still extrapolates from the last
// two points: 9 + (9 - 4) * (4 - 3) = 14. The flat left value -7 also applies to it.
TEST(Curve, HigherKindsOnlyExtrapolate) {
  Curve c = with_kind(Curve({0, 1, 2, 3}, {0, 1, 4, 9}), IPKind::CUBIC);
  EXPECT_EQ(error_of([&] { c.value(1.5); }), kNotImplemented);
  EXPECT_EQ(c.value(4), 14);
  c.set_flat(-7, 7);
  EXPECT_EQ(c.value(-1), -7);
  EXPECT_EQ(error_of([&] { c.value(0); }), kNotImplemented);
}

// With too few points for the kind, only an exact hit is answered and other times raise
// kNotEnough. ZERO needs a single point; an empty curve raises even for ZERO.
TEST(Curve, TooFewPointsAnswerExactHitsOnly) {
  const Curve one = with_kind(Curve({2}, {5}), IPKind::LINEAR);
  EXPECT_EQ(one.value(2), 5);
  EXPECT_EQ(error_of([&] { one.value(3); }), kNotEnough);
  EXPECT_EQ(with_kind(Curve({2}, {5}), IPKind::ZERO).value(-10), 5);  // ZERO needs one point
  EXPECT_EQ(error_of([] { with_kind(Curve(), IPKind::ZERO).value(0); }), kNotEnough);
  Curve three = with_kind(Curve({1, 2, 3}, {1, 2, 3}), IPKind::CUBIC);
  three.set_beginning_of_time(10);
  // 2 lies before the beginning of time 10 but still gives 2, and 2.5 raises instead of giving
  // NaN: the point count decides first.
  EXPECT_EQ(three.value(2), 2);  // the point count is checked before the beginning of time
  EXPECT_EQ(error_of([&] { three.value(2.5); }), kNotEnough);
}

TEST(Curve, BeginningOfTime) {
  Curve c({1, 6, 9}, {10, 60, 90});
  // Before the beginning of time the value is NaN. At 5 itself it is interpolated between (1, 10)
  // and (6, 60): 10 + 50 * 4 / 5 = 50. Clearing it stops the cut-off but keeps the stored time,
  // which beginning_of_time() still reports.
  c.set_beginning_of_time(5);
  EXPECT_TRUE(c.has_beginning_of_time());
  EXPECT_TRUE(std::isnan(c.value(4)));
  EXPECT_EQ(c.value(6), 60);
  EXPECT_EQ(c.value(5), 50);
  c.clear_beginning_of_time();
  EXPECT_EQ(c.value(4), 40);
  EXPECT_EQ(c.beginning_of_time(), 5);
}

// Lookups bisect the times: times out of order, repeated or NaN are refused where they could
// enter (constructor, set_times), and a refused set_times leaves the curve as it was.
struct BadTimes {
  // A list of times that must be refused and the exact message it must raise.
  std::vector<double> times;
  std::string message;
};

class BadTimesTable : public ::testing::TestWithParam<BadTimes> {};

TEST_P(BadTimesTable, AreRefused) {
  const auto& bad = GetParam();
  // The values match the times in length, so only the times check can fire. The same list is then
  // tried through set_times, after which the times and value(2) must be unchanged.
  EXPECT_EQ(error_of([&] { Curve(bad.times, std::vector<double>(bad.times.size(), 1.0)); }), bad.message);
  Curve c = kTwoPoints;
  EXPECT_EQ(error_of([&] { c.set_times(bad.times); }), bad.message);
  EXPECT_EQ(c.times(), (std::vector<double>{1, 3}));
  EXPECT_EQ(c.value(2), 20);
}

// The expected message for times[i] not following times[i - 1], with both times spelt as the
// library prints them (a negative zero as "-0").
std::string out_of_order(int i, const char* t, const char* before) {
  return "CurveTemplate: times must be strictly ascending; times[" + std::to_string(i) + "] = " + t +
         " does not follow times[" + std::to_string(i - 1) + "] = " + before;
}

// -0.0 and 0.0 compare equal, so either order is a repeat. For example, {0, 0.5, -0.0} fails at
// index 2 because -0 is not above 0.5. NaN has its own message, even as the only time.
INSTANTIATE_TEST_SUITE_P(Curves, BadTimesTable,
                         ::testing::Values(BadTimes{{3, 1, 2}, out_of_order(1, "1", "3")},
                                           BadTimes{{0, 1, 1}, out_of_order(2, "1", "1")},
                                           BadTimes{{0, 0.5, -0.0}, out_of_order(2, "-0", "0.5")},
                                           BadTimes{{-0.0, 0.0}, out_of_order(1, "0", "-0")},
                                           BadTimes{{1, std::nan(""), 2}, "CurveTemplate: time must not be NaN"},
                                           BadTimes{{std::nan("")}, "CurveTemplate: time must not be NaN"}));

TEST(Curve, IntTimesOutOfOrderAreRefused) {
  // Int times give the same message as double times.
  EXPECT_EQ(error_of([] {
              IntCurve({5, 5}, {1, 2});
            }),
            "CurveTemplate: times must be strictly ascending; times[1] = 5 does not follow times[0] = 5");
  // The length check comes first, with its fixed message.
  EXPECT_EQ(error_of([] { IntCurve({2, 1}, {1}); }), kLengths);
  // set_times only checks order, so three times over two values are accepted; size() then counts
  // the times.
  IntCurve c({1, 2}, {1, 2});
  c.set_times({1, 2, 3});  // ascending: taken, lengths may differ for a moment
  EXPECT_EQ(c.size(), 3);
}

TEST(Curve, NanTimeHasNoValueAndCannotBeStored) {
  const double nan = std::nan("");
  for (IPKind kind : {IPKind::ZERO, IPKind::NEXT, IPKind::NEAREST, IPKind::LINEAR})
    EXPECT_TRUE(std::isnan(with_kind(kTwoPoints, kind).value(nan)));
  Curve c = kTwoPoints;
  // The batch holding 5 then NaN is refused whole: size stays 2, so the batch is checked before
  // anything is applied.
  EXPECT_EQ(error_of([&] { c.update(nan, 1); }), "CurveTemplate: time must not be NaN");
  EXPECT_EQ(error_of([&] { c.update_many({5, nan}, {1, 2}); }), "CurveTemplate: time must not be NaN");
  EXPECT_EQ(c.size(), 2);
  // remove of a NaN time finds nothing and returns false.
  EXPECT_FALSE(c.remove(nan));
}

TEST(Curve, UnknownKindIsRefused) {
  Curve c = with_kind(kTwoPoints, IPKind::NEXT);
  // Kind 10 is refused and the curve keeps NEXT, as value(2) = 30 shows.
  EXPECT_EQ(error_of([&] { c.set_ip_kind(static_cast<IPKind>(10)); }), "CurveTemplate: unknown interpolation kind 10");
  EXPECT_EQ(c.value(2), 30);  // still NEXT
}

TEST(Curve, DifferentLengthsAreRefused) {
  EXPECT_EQ(error_of([] { Curve({1, 2}, {1}); }), kLengths);
  Curve c = kTwoPoints;
  // A refused update_many leaves the times unchanged.
  EXPECT_EQ(error_of([&] { c.update_many({4, 5}, {1}); }), kLengths);
  EXPECT_EQ(c.times(), (std::vector<double>{1, 3}));

  // Four times over two values: every lookup and change below raises the mismatch message,
  // whatever the kind, until set_values makes the lengths equal.
  c.set_times({1, 2, 3, 4});
  const std::string mismatch = "CurveTemplate: the curve has 4 times but 2 values; set both to the same length first";
  for (IPKind kind : {IPKind::NO_INTERP, IPKind::LINEAR, IPKind::NEXT}) {
    c.set_ip_kind(kind);
    EXPECT_EQ(error_of([&] { c.value(4); }), mismatch);
  }
  EXPECT_EQ(error_of([&] { c.update(4, 1); }), mismatch);
  EXPECT_EQ(error_of([&] { c.update_many({4}, {1}); }), mismatch);
  EXPECT_EQ(error_of([&] { c.remove(4); }), mismatch);
  c.set_values({1, 2, 3, 4});
  EXPECT_EQ(c.value(4), 4);
}

TEST(Curve, IntTimesInterpolateInDouble) {
  // Int times with double arithmetic: at 1 the value is 1 / 3, and at -3 the line extends to -1.
  // NEAREST picks 0 at 1 and 1 at 2.
  IntCurve c({0, 3}, {0, 1});
  EXPECT_DOUBLE_EQ(c.value(1), 1.0 / 3);
  EXPECT_DOUBLE_EQ(c.value(-3), -1.0);
  c.set_ip_kind(IPKind::NEAREST);
  EXPECT_EQ(c.value(1), 0);
  EXPECT_EQ(c.value(2), 1);
  // The full int range: differences would overflow in int arithmetic.
  IntCurve wide({std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}, {0, 1});
  EXPECT_NEAR(wide.value(0), 0.5, 1e-9);
}

TEST(Curve, UpdateAndRemoveKeepTimesAscending) {
  Curve c = kTwoPoints;
  // Updating an existing time replaces its value (size stays 2), and new times are inserted in
  // order. -0.0 matches the stored 0, so only its value changes to 1.
  c.update(3, 33);
  EXPECT_EQ(c.size(), 2);
  c.update(2, 20);
  c.update(0, 0);
  c.update(-0.0, 1);  // the same time as 0: replaces
  EXPECT_EQ(c.times(), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(c.values(), (std::vector<double>{1, 10, 20, 33}));
  // Removing a time that is not stored returns false and changes nothing.
  EXPECT_FALSE(c.remove(2.5));
  EXPECT_TRUE(c.remove(1));
  EXPECT_EQ(c.times(), (std::vector<double>{0, 2, 3}));
  EXPECT_EQ(c.values(), (std::vector<double>{1, 20, 33}));
}

// update_many must give exactly the curve that updates one by one give: random batches with
// repeated times (also repeating stored ones), into empty, short and long curves.
template <class T>
void check_batch_matches_sequential(std::mt19937& rng, std::size_t existing, std::size_t batch, int span) {
  std::uniform_int_distribution<int> pick_time(-span, span);
  std::uniform_real_distribution<double> value(-1, 1);
  // Both curves start from the same points: sequential is built by single updates and copied into
  // batched. The batch is then applied both ways and compared exactly. A small span makes repeated
  // times common; span 1 allows only -1, 0 and 1.
  CurveTemplate<T> batched, sequential;
  for (std::size_t i = 0; i < existing; ++i) sequential.update(static_cast<T>(pick_time(rng)), value(rng));
  batched = sequential;
  std::vector<T> times;
  std::vector<double> values;
  for (std::size_t i = 0; i < batch; ++i) {
    times.push_back(static_cast<T>(pick_time(rng)));
    values.push_back(value(rng));
  }
  batched.update_many(times, values);
  for (std::size_t i = 0; i < batch; ++i) sequential.update(times[i], values[i]);
  ASSERT_EQ(batched.times(), sequential.times());
  ASSERT_EQ(batched.values(), sequential.values());
}

TEST(Curve, UpdateManyEqualsSequentialUpdates) {
  // A fixed seed makes a failing round reproducible. Every fourth round starts from an empty
  // curve.
  std::mt19937 rng(20240101);
  for (int round = 0; round < 40; ++round) {
    const std::size_t existing = round % 4 == 0 ? 0 : rng() % 300;
    const std::size_t batch = 1 + rng() % 400;
    const int span = 1 + static_cast<int>(rng() % 500);
    check_batch_matches_sequential<double>(rng, existing, batch, span);
    check_batch_matches_sequential<int>(rng, existing, batch, span);
  }
}

TEST(Curve, UpdateManyEdgeCases) {
  Curve c({1, 2, 5}, {1, 2, 5});
  // Within a batch the last value for a time wins, as with single updates: 2 ends at 21 and 7 at
  // 71. 0 is inserted before the stored times.
  c.update_many({2, 2, 7, 0, 7}, {20, 21, 70, 0, 71});
  EXPECT_EQ(c.times(), (std::vector<double>{0, 1, 2, 5, 7}));
  EXPECT_EQ(c.values(), (std::vector<double>{0, 1, 21, 5, 71}));
  Curve appended = kTwoPoints;
  appended.update_many({4, 5}, {40, 50});
  EXPECT_EQ(appended.values(), (std::vector<double>{10, 30, 40, 50}));
  Curve zeros;
  // -0.0 and 0.0 are one time: one point, keeping the sign bit of the first spelling and the value
  // of the later one. An empty batch changes nothing.
  zeros.update_many({-0.0, 0.0}, {1, 2});  // the first spelling of the time is stored
  ASSERT_EQ(zeros.size(), 1);
  EXPECT_TRUE(std::signbit(zeros.times()[0]));
  EXPECT_EQ(zeros.values()[0], 2);
  zeros.update_many({}, {});
  EXPECT_EQ(zeros.size(), 1);
}

// The bracketing bisection of the line kinds, written out plainly: the search in the library may
// be arranged differently but must pick the same two points (so the same rounding).
double reference_linear(const std::vector<double>& times, const std::vector<double>& values, double t) {
  // Needs at least two times; the caller skips curves with fewer. A query equal to times[mid]
  // moves lo, so the loop ends with lo + 1 == hi and times[lo] <= t. The final expression has to
  // match the library's term order for the results to be bitwise equal.
  std::size_t lo = 0, hi = times.size() - 1;
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (t < times[mid]) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  const double d = times[hi] - times[lo];
  if (d == 0) return values[lo];
  return (values[hi] - values[lo]) * ((t - times[lo]) / d) + values[lo];
}

// value_many gives exactly what value gives, time by time, for every kind, inside, on and
// outside the points, with and without a beginning of time and flat extrapolation.
TEST(Curve, ValueManyEqualsValue) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> pick(-10, 10);
  const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  for (int round = 0; round < 300; ++round) {
    Curve c;
    const std::size_t n = 2 + rng() % 40;
    // Times are rounded to quarters, so repeats and exact hits on stored times are frequent.
    for (std::size_t i = 0; i < n; ++i) c.update(std::round(pick(rng) * 4) / 4, pick(rng));
    if (c.size() < 2) continue;
    if (round % 3 == 1) c.set_flat(-100, 100);
    if (round % 4 == 2) c.set_beginning_of_time(pick(rng));
    // The queries are all stored times, 50 random times spread 1.5 times wider than the points so
    // that some fall outside, and a NaN. same treats two NaNs as equal.
    std::vector<double> queries(c.times());
    for (int i = 0; i < 50; ++i) queries.push_back(pick(rng) * 1.5);
    queries.push_back(std::nan(""));
    for (int k = 0; k <= 7; ++k) {
      c.set_ip_kind(static_cast<IPKind>(k));
      std::vector<double> out(queries.size());
      c.value_many(queries.data(), queries.size(), out.data());
      for (std::size_t i = 0; i < queries.size(); ++i) {
        const double t = queries[i];
        ASSERT_TRUE(same(out[i], c.value(t))) << "kind " << k << " at " << t;
        // Only kinds 2 and 7 are compared with reference_linear, and only for times between the
        // first and last point and not before the beginning of time.
        const bool line_inside = (k == 2 || k == 7) && !std::isnan(t) && !(t < c.times().front()) &&
                                 !(c.times().back() < t) && !(c.has_beginning_of_time() && t < c.beginning_of_time());
        if (line_inside) {
          ASSERT_EQ(out[i], reference_linear(c.times(), c.values(), t)) << "at " << t;
        }
      }
    }
  }
}

TEST(Curve, ValueManyRaisesAsValueDoes) {
  const Curve one({2}, {5});
  double out[2] = {0, 0};
  const double hit[] = {2, 2};
  // All-hit queries on a one-point curve are answered; a single miss in the batch raises
  // kNotEnough. Uneven lengths raise even for a count of zero, so that check comes before any
  // query.
  one.value_many(hit, 2, out);
  EXPECT_EQ(out[1], 5);
  const double miss[] = {2, 3};
  EXPECT_EQ(error_of([&] { one.value_many(miss, 2, out); }), kNotEnough);
  Curve uneven = kTwoPoints;
  uneven.set_values({1});
  EXPECT_EQ(error_of([&] { uneven.value_many(hit, 0, out); }),
            "CurveTemplate: the curve has 2 times but 1 values; set both to the same length first");
}
