// The bytes a JSON writer cannot copy into a text as they are, found a word
// or a block at a time: the writer's fast path, and the reader's, which
// notes texts that have none so that the writer need not look again.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ql::json {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of `w` that is `c`. A borrow can also mark a
// byte above a true match, never one below it, so the lowest mark is exact.
constexpr uint64_t hasByte(uint64_t w, unsigned char c) {
  uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// The high bit of each special byte of `w`: control characters, the quote,
// the backslash, the HTML-sensitive "<", ">", "&", and every byte from 0x80
// (a multi-byte sequence, to be checked for validity and for U+2028/U+2029).
// As with hasByte, the lowest mark is exact. Setting one bit folds '"' into
// '&' and '<' into '>', which no other byte reaches.
constexpr uint64_t specialBytes(uint64_t w) {
  uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;  // below 0x20
  return (w & kHighs) | control | hasByte(w | (kOnes * 0x04), '&') | hasByte(w | (kOnes * 0x02), '>') |
         hasByte(w, '\\');
}

// Words are read with their first byte lowest, so the lowest mark is the
// first special byte.
static_assert(std::endian::native == std::endian::little);

// Index of the byte of the lowest mark in a non-zero mask.
inline size_t firstMarked(uint64_t mask) { return static_cast<size_t>(std::countr_zero(mask)) / 8; }

inline uint64_t load64(const void* s) {
  uint64_t w;
  std::memcpy(&w, s, 8);
  return w;
}

inline uint32_t load32(const void* s) {
  uint32_t w;
  std::memcpy(&w, s, 4);
  return w;
}

#if defined(__SSE2__)
// The special bytes among the sixteen at `s`, a bit each, the first lowest.
// Bytes from 0x80 up are negative as signed ones, so one comparison finds
// them with the control characters.
inline unsigned specialBlock(const void* s) {
  __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(s));
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

}  // namespace ql::json
