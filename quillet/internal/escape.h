// Internal: what a line shows escaped (control characters, which could forge a line of their
// own or drive a terminal) and how, and the quick scan that tells a line without them. Pure
// functions of their arguments, safe from any thread. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillet::internal {

// Whether text holds what a line shows escaped: a C0 control (0x00 to 0x1f, tab and line feed
// among them), DEL (0x7f), or a C1 control in UTF-8 (0xc2 0x80 to 0xc2 0x9f), which terminals
// may obey as well.
bool needsEscape(std::string_view text) noexcept;

// Appends text to out with each of those written as \n, \r, \t, or \xHH (lowercase) for
// every other byte of them (a C1 control's two bytes as \xc2\xHH). Everything else, a
// backslash and other UTF-8 included, is written as it is.
void appendEscaped(std::string& out, std::string_view text);

// A scan of n >= 16 bytes at p for a byte of what needsEscape() looks for: a byte below 0x20,
// 0x7f, or 0xc2 (the lead byte of a C1 control, and of many a printable character, so that a
// hit is checked by needsEscape()). Inline, for the line builder, where it is all that a line
// without control characters pays: sixteen bytes at a time, the last ones in a block that
// overlaps the one before.
inline bool mayNeedEscape(const char* p, std::size_t n) noexcept {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i lead = _mm_set1_epi8(static_cast<char>(0xc2));
  const auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, below), v), _mm_cmpeq_epi8(v, del)),
        _mm_cmpeq_epi8(v, lead));
  };
  __m128i found = hits(p + n - 16);
  for (std::size_t i = 0; i + 16 < n; i += 16) found = _mm_or_si128(found, hits(p + i));
  return _mm_movemask_epi8(found) != 0;
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  // Whether a byte of x is below 0x20, or is 0x7f or 0xc2 (a zero byte of x ^ that byte); each
  // test is exact about whether there is such a byte.
  const auto hits = [](const char* at) {
    std::uint64_t x;
    std::memcpy(&x, at, 8);
    const std::uint64_t del = x ^ (0x7f * kOnes);
    const std::uint64_t lead = x ^ (0xc2 * kOnes);
    return ((x - 0x20 * kOnes) & ~x) | ((del - kOnes) & ~del) | ((lead - kOnes) & ~lead);
  };
  std::uint64_t found = hits(p + n - 8);
  for (std::size_t i = 0; i + 8 < n; i += 8) found |= hits(p + i);
  return (found & (0x80 * kOnes)) != 0;
#endif
}

}  // namespace quillet::internal
