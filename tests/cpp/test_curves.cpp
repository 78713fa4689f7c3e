// Native tests of CurveTemplate: every kind, extrapolation, beginning of time, minimum point
// counts, int times, and the batch update against point-by-point updates.
#include <gtest/gtest.h>

#include <vorn/curves.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

using vorn::CurveTemplate;
using vorn::IPKind;
using Curve = CurveTemplate<double>;
using IntCurve = CurveTemplate<int>;

namespace {

constexpr const char* kNotEnough = "CurveTemplate: not enough data points for interpolation";
constexpr const char* kNotImplemented = "CurveTemplate: interpolation kind not yet implemented";
constexpr const char* kLengths = "CurveTemplate: times and values must have the same length";

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

Curve with_kind(Curve c, IPKind kind) {
  c.set_ip_kind(kind);
  return c;
}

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

INSTANTIATE_TEST_SUITE_P(
    Curves, KindTable,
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

TEST(Curve, NoInterpAnswersOnlyStoredTimes) {
  const Curve c = with_kind(kTwoPoints, IPKind::NO_INTERP);
  EXPECT_EQ(c.value(3), 30);
  EXPECT_TRUE(std::isnan(c.value(2)));
  EXPECT_TRUE(std::isnan(c.value(100)));
  EXPECT_TRUE(std::isnan(with_kind(Curve(), IPKind::NO_INTERP).value(1)));
}

TEST(Curve, FlatAndLinearExtrapolation) {
  Curve c = kTwoPoints;
  c.set_flat(-1, 99);
  EXPECT_EQ(c.value(0), -1);
  EXPECT_EQ(c.value(5), 99);
  EXPECT_EQ(c.value(2), 20);
  c.set_linear();
  EXPECT_EQ(c.value(0), 0);
  EXPECT_EQ(c.value(5), 50);
  // A repeated end time has no slope: the end value is returned.
  EXPECT_EQ(Curve({1, 1, 2}, {5, 6, 7}).value(0), 5);
  EXPECT_EQ(Curve({1, 2, 2}, {5, 6, 7}).value(3), 7);
}

TEST(Curve, HigherKindsOnlyExtrapolate) {
  Curve c = with_kind(Curve({0, 1, 2, 3}, {0, 1, 4, 9}), IPKind::CUBIC);
  EXPECT_EQ(error_of([&] { c.value(1.5); }), kNotImplemented);
  EXPECT_EQ(c.value(4), 14);
  c.set_flat(-7, 7);
  EXPECT_EQ(c.value(-1), -7);
  EXPECT_EQ(error_of([&] { c.value(0); }), kNotImplemented);
}

TEST(Curve, TooFewPointsAnswerExactHitsOnly) {
  const Curve one = with_kind(Curve({2}, {5}), IPKind::LINEAR);
  EXPECT_EQ(one.value(2), 5);
  EXPECT_EQ(error_of([&] { one.value(3); }), kNotEnough);
  EXPECT_EQ(with_kind(Curve({2}, {5}), IPKind::ZERO).value(-10), 5);  // ZERO needs one point
  EXPECT_EQ(error_of([] { with_kind(Curve(), IPKind::ZERO).value(0); }), kNotEnough);
  Curve three = with_kind(Curve({1, 2, 3}, {1, 2, 3}), IPKind::CUBIC);
  three.set_beginning_of_time(10);
  EXPECT_EQ(three.value(2), 2);  // the point count is checked before the beginning of time
  EXPECT_EQ(error_of([&] { three.value(2.5); }), kNotEnough);
}

TEST(Curve, BeginningOfTime) {
  Curve c({1, 6, 9}, {10, 60, 90});
  c.set_beginning_of_time(5);
  EXPECT_TRUE(c.has_beginning_of_time());
  EXPECT_TRUE(std::isnan(c.value(4)));
  EXPECT_EQ(c.value(6), 60);
  EXPECT_EQ(c.value(5), 50);
  c.clear_beginning_of_time();
  EXPECT_EQ(c.value(4), 40);
  EXPECT_EQ(c.beginning_of_time(), 5);
}

TEST(Curve, RepeatedTimeTakesTheEarlierValue) {
  EXPECT_EQ(Curve({0, 1, 1}, {1, 2, 3}).value(1), 2);
}

TEST(Curve, NanTimeHasNoValueAndCannotBeStored) {
  const double nan = std::nan("");
  for (IPKind kind : {IPKind::ZERO, IPKind::NEXT, IPKind::NEAREST, IPKind::LINEAR})
    EXPECT_TRUE(std::isnan(with_kind(kTwoPoints, kind).value(nan)));
  Curve c = kTwoPoints;
  EXPECT_EQ(error_of([&] { c.update(nan, 1); }), "CurveTemplate: time must not be NaN");
  EXPECT_EQ(error_of([&] { c.update_many({5, nan}, {1, 2}); }), "CurveTemplate: time must not be NaN");
  EXPECT_EQ(c.size(), 2);
  EXPECT_FALSE(c.remove(nan));
}

TEST(Curve, UnknownKindIsRefused) {
  Curve c = with_kind(kTwoPoints, IPKind::NEXT);
  EXPECT_EQ(error_of([&] { c.set_ip_kind(static_cast<IPKind>(10)); }),
            "CurveTemplate: unknown interpolation kind 10");
  EXPECT_EQ(c.value(2), 30);  // still NEXT
}

TEST(Curve, DifferentLengthsAreRefused) {
  EXPECT_EQ(error_of([] { Curve({1, 2}, {1}); }), kLengths);
  Curve c = kTwoPoints;
  EXPECT_EQ(error_of([&] { c.update_many({4, 5}, {1}); }), kLengths);
  EXPECT_EQ(c.times(), (std::vector<double>{1, 3}));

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
  c.update(3, 33);
  EXPECT_EQ(c.size(), 2);
  c.update(2, 20);
  c.update(0, 0);
  c.update(-0.0, 1);  // the same time as 0: replaces
  EXPECT_EQ(c.times(), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(c.values(), (std::vector<double>{1, 10, 20, 33}));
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
  Curve c({1, 2, 2, 5}, {1, 2, 3, 5});  // a repeated stored time: the first one is replaced
  c.update_many({2, 2, 7, 0, 7}, {20, 21, 70, 0, 71});
  EXPECT_EQ(c.times(), (std::vector<double>{0, 1, 2, 2, 5, 7}));
  EXPECT_EQ(c.values(), (std::vector<double>{0, 1, 21, 3, 5, 71}));
  Curve appended = kTwoPoints;
  appended.update_many({4, 5}, {40, 50});
  EXPECT_EQ(appended.values(), (std::vector<double>{10, 30, 40, 50}));
  Curve zeros;
  zeros.update_many({-0.0, 0.0}, {1, 2});  // the first spelling of the time is stored
  ASSERT_EQ(zeros.size(), 1);
  EXPECT_TRUE(std::signbit(zeros.times()[0]));
  EXPECT_EQ(zeros.values()[0], 2);
  zeros.update_many({}, {});
  EXPECT_EQ(zeros.size(), 1);
}

// Times set out of order (set_times takes them as given) give meaningless but bounded answers:
// every step-kind value is one of the stored values, and batch updates stay inside the arrays.
TEST(Curve, UnsortedTimesStayInsideTheArrays) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pick(-10, 10);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 2 + rng() % 12;
    std::vector<double> times(n), values(n);
    for (std::size_t i = 0; i < n; ++i) {
      times[i] = round % 5 == 0 && i == n / 2 ? std::nan("") : pick(rng);
      values[i] = static_cast<double>(i);
    }
    Curve c(times, values);
    for (IPKind kind : {IPKind::ZERO, IPKind::PREVIOUS, IPKind::NEXT, IPKind::NEAREST, IPKind::NEAREST_UP}) {
      c.set_ip_kind(kind);
      const double v = c.value(pick(rng));
      ASSERT_TRUE(v >= 0 && v < static_cast<double>(n) && v == std::floor(v)) << v;
    }
    c.update_many({pick(rng), pick(rng), pick(rng)}, {1, 2, 3});
    ASSERT_EQ(c.times().size(), c.values().size());
    ASSERT_GE(c.size(), static_cast<int>(n));
  }
}
