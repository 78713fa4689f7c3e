// Native tests of flag words and the module version rule.
#include <gtest/gtest.h>

#include <vorn/flags.hpp>
#include "module/module_info.hpp"

using vorn::BFlags;

TEST(Flags, CheckRules) {
  EXPECT_TRUE(BFlags::check(0x3, 0x1, 0));
  EXPECT_FALSE(BFlags::check(0x3, 0x1, 0x2));
  EXPECT_FALSE(BFlags::check(0x3, 0, 0));
  EXPECT_EQ(BFlags::modify(0x1, 0x6, 0x2), 0x5u);
}

TEST(Flags, NextDropsTopBit) {
  BFlags f(0x8000000000000000ULL);
  f.next();
  EXPECT_EQ(f.value(), 0u);
}

TEST(Flags, Repr) {
  EXPECT_EQ(BFlags().repr(), "0x0");
  EXPECT_EQ(BFlags(0x402).repr(), "0x402");
  EXPECT_EQ(BFlags(0x100000000ULL).repr(), "0x100000000");
}

// A lazy-load word records the DEBUG and CONVERT_VALUES bits of the processor that asks for the
// load, in the same places, and the load runs with exactly those bits: no other bit of either word
// crosses over.
TEST(Flags, LoaderModeBitsCrossBetweenModeAndLazyLoadWords) {
  using vorn::LazyLoad;
  using vorn::ProcessorMode;
  const ProcessorMode every_mode_bit = ProcessorMode::PROC_TYPE | ProcessorMode::EMPTY_OBJ_ALLOWED;
  EXPECT_EQ(bits(vorn::recorded_mode(every_mode_bit)), 0x3u);
  EXPECT_EQ(vorn::recorded_mode(ProcessorMode::ON_GRAPH | ProcessorMode::DEBUG), LazyLoad::DEBUG);
  EXPECT_EQ(vorn::recorded_mode(ProcessorMode::PLAIN), LazyLoad::NONE);
  EXPECT_EQ(bits(vorn::loading_mode(LazyLoad::ALL)), 0x3u);
  EXPECT_EQ(vorn::loading_mode(LazyLoad::LOAD_REQUIRED_MUST_EXIST | LazyLoad::CONVERT_VALUES),
            ProcessorMode::CONVERT_VALUES);
  EXPECT_EQ(vorn::loading_mode(LazyLoad::LOAD_REV_ONLY | LazyLoad::REPLACE_EXISTING), ProcessorMode::PLAIN);
}

TEST(ModuleInfo, VersionRule) {
  EXPECT_TRUE(vorn::module_version_compatible("3.13.0 (main)"));
  EXPECT_TRUE(vorn::module_version_compatible("3.13.5+"));
  EXPECT_TRUE(vorn::module_version_compatible("3.13"));
  EXPECT_FALSE(vorn::module_version_compatible("3.130.1"));
  EXPECT_FALSE(vorn::module_version_compatible("3.12.1"));
}
