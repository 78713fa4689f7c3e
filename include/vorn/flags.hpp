// Flag words: BFlags, the trait flags, the custom-function bits, the save-reference modes, the
// processor mode bits and the lazy-load flags.
#pragma once

#include <vorn/flag_enum.hpp>

#include <cstdint>
#include <string>

namespace vorn {

// A plain 64-bit flag word.
class BFlags {
 public:
  constexpr BFlags() noexcept = default;
  constexpr explicit BFlags(std::uint64_t value) noexcept : m_value(value) {}

  constexpr std::uint64_t value() const noexcept { return m_value; }
  constexpr void set(std::uint64_t mask) noexcept { m_value |= mask; }
  constexpr void reset(std::uint64_t mask) noexcept { m_value &= ~mask; }
  constexpr void set_reset(std::uint64_t on, std::uint64_t off) noexcept { m_value = modify(m_value, on, off); }
  constexpr void next() noexcept { m_value <<= 1; }
  constexpr bool on(const BFlags& other) const noexcept { return (m_value & other.m_value) != 0; }
  constexpr bool off(const BFlags& other) const noexcept { return (m_value & other.m_value) == 0; }
  constexpr bool on_off(const BFlags& on, const BFlags& off) const noexcept {
    return check(m_value, on.m_value, off.m_value);
  }
  constexpr BFlags add(const BFlags& o) const noexcept { return BFlags(m_value | o.m_value); }
  constexpr BFlags bit_and(const BFlags& o) const noexcept { return BFlags(m_value & o.m_value); }
  constexpr BFlags sub(const BFlags& o) const noexcept { return BFlags(m_value & ~o.m_value); }
  constexpr bool operator==(const BFlags& o) const noexcept { return m_value == o.m_value; }
  constexpr bool operator!=(const BFlags& o) const noexcept { return m_value != o.m_value; }
  std::string repr() const;  // "0x" + lowercase hex, no leading zeros
  BFlags* copy(const void* /*memo*/) const { return new BFlags(*this); }

  static constexpr std::uint64_t modify(std::uint64_t flags, std::uint64_t on, std::uint64_t off) noexcept {
    return (flags | on) & ~off;
  }
  // At least one bit of `on` is set and, when `off` is not empty, no bit of `off`.
  static constexpr bool check(std::uint64_t flags, std::uint64_t on, std::uint64_t off) noexcept {
    const std::uint64_t x = flags & on;
    if (off == 0) return x != 0;
    return x != 0 && (flags & off) == 0;
  }

 private:
  std::uint64_t m_value = 0;
};

// Trait flag values.
namespace TraitFlags {
inline constexpr std::uint64_t RESERVED = 0x1;
inline constexpr std::uint64_t ID = 0x2;
inline constexpr std::uint64_t HASH = 0x4;
inline constexpr std::uint64_t READONLY = 0x8;
inline constexpr std::uint64_t NOT_EMPTY = 0x10;
inline constexpr std::uint64_t RUNTIME = 0x20;
inline constexpr std::uint64_t EMBEDDED = 0x40;
inline constexpr std::uint64_t EVAL_ONCE = 0x80;
inline constexpr std::uint64_t EXPENSIVE = 0x100;
inline constexpr std::uint64_t HIDDEN = 0x200;
inline constexpr std::uint64_t ID_LIKE = 0x402;
inline constexpr std::uint64_t OFFGRAPH_SET = 0x800;
inline constexpr std::uint64_t TS_TIME = 0x1000;
inline constexpr std::uint64_t TS_USER = 0x2000;
inline constexpr std::uint64_t TS = 0x3000;
inline constexpr std::uint64_t NOT_EMBEDDABLE = 0x4000;
inline constexpr std::uint64_t NOT_A_DEPENDENCY = 0x8000;

// Custom trait-function bits.
inline constexpr std::uint64_t CUSTOM_F_GET = 0x100000000ULL;
inline constexpr std::uint64_t CUSTOM_F_VERIFY = 0x200000000ULL;
inline constexpr std::uint64_t CUSTOM_F_FROM_STR = 0x400000000ULL;
inline constexpr std::uint64_t CUSTOM_F_FROM_ANY_XSTR = 0x800000000ULL;
inline constexpr std::uint64_t CUSTOM_F_TO_STR = 0x1000000000ULL;
inline constexpr std::uint64_t CUSTOM_F_SERIALIZE = 0x2000000000ULL;
inline constexpr std::uint64_t CUSTOM_F_TO_ID = 0x4000000000ULL;
inline constexpr std::uint64_t CUSTOM_F_CHOICES = 0x8000000000ULL;
}  // namespace TraitFlags

// Save-reference modes of object serialization (Python: BSaveRefs, the same integers): flag bits.
enum class SaveRefs : std::uint32_t { NONE = 0, ALL = 1, NEW_ONLY = 2 };
template <>
inline constexpr bool enable_flag_ops<SaveRefs> = true;

// A traitable processor's flag word (Python: the BTraitableProcessor constants and flags(), the
// same integers). The three low bits choose the mode class; any other bit a caller sets is kept.
enum class ProcessorMode : std::uint32_t {
  PLAIN = 0,
  DEBUG = 1,
  CONVERT_VALUES = 2,
  ON_GRAPH = 4,
  EMPTY_OBJ_ALLOWED = 8,
  PROC_TYPE = 7,  // the three mode bits
};
template <>
inline constexpr bool enable_flag_ops<ProcessorMode> = true;

// An object's lazy-load flags in a cache: whether and how it is still to be loaded from the store,
// and in the two low bits the DEBUG and CONVERT_VALUES bits of the processor that asked for the
// load, with which the load runs (the same bits as in ProcessorMode: recorded_mode and
// loading_mode convert between the two words).
enum class LazyLoad : std::uint32_t {
  NONE = 0,
  DEBUG = 1,
  CONVERT_VALUES = 2,
  LOAD_REQUIRED = 64,
  MUST_EXIST_IN_STORE = 128,
  LOAD_REQUIRED_MUST_EXIST = LOAD_REQUIRED | MUST_EXIST_IN_STORE,  // 192
  LOAD_REV_ONLY = 256,
  REPLACE_EXISTING = 512,
  ALL = 0xFFFFFFFFu,
};
template <>
inline constexpr bool enable_flag_ops<LazyLoad> = true;

// The loader's mode bits of a processor mode (DEBUG, CONVERT_VALUES) as a lazy-load word records
// them; the other bits are dropped.
constexpr LazyLoad recorded_mode(ProcessorMode mode) noexcept {
  return static_cast<LazyLoad>(bits(mode & (ProcessorMode::DEBUG | ProcessorMode::CONVERT_VALUES)));
}

// The loader's mode bits recorded in a lazy-load word, as the mode the load runs with.
constexpr ProcessorMode loading_mode(LazyLoad flags) noexcept {
  return static_cast<ProcessorMode>(bits(flags & (LazyLoad::DEBUG | LazyLoad::CONVERT_VALUES)));
}

}  // namespace vorn
