// Bitwise operators for an enum class whose enumerators are flag bits. An enum opts in with
// `template <> inline constexpr bool enable_flag_ops<E> = true;` beside its definition; its values
// then combine and mask as the bits did, and never mix with plain integers or other enums.
#pragma once

#include <type_traits>

namespace vorn {

template <class E>
inline constexpr bool enable_flag_ops = false;

template <class E>
concept FlagEnum = std::is_enum_v<E> && enable_flag_ops<E>;

// The bits of a flag value, as the underlying integer (for the binding layer and for formatting).
template <FlagEnum E>
constexpr std::underlying_type_t<E> bits(E e) noexcept {
  return static_cast<std::underlying_type_t<E>>(e);
}

template <FlagEnum E>
constexpr E operator|(E a, E b) noexcept {
  return static_cast<E>(bits(a) | bits(b));
}

template <FlagEnum E>
constexpr E operator&(E a, E b) noexcept {
  return static_cast<E>(bits(a) & bits(b));
}

template <FlagEnum E>
constexpr E operator~(E a) noexcept {
  return static_cast<E>(~bits(a));
}

template <FlagEnum E>
constexpr E& operator|=(E& a, E b) noexcept {
  return a = a | b;
}

template <FlagEnum E>
constexpr E& operator&=(E& a, E b) noexcept {
  return a = a & b;
}

// Whether any bit is on.
template <FlagEnum E>
constexpr bool any(E e) noexcept {
  return bits(e) != 0;
}

}  // namespace vorn
