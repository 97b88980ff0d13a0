// SPDX-License-Identifier: MIT
#include "output/set_bit_count.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/cpu.h"
#include "trn/format.h"

namespace {

int set_bits_portable(const unsigned char* line) {
  int n = 0;
  for (std::size_t i = 0; i < line_bytes; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, line + i, 8);
    n += std::popcount(word);
  }
  return n;
}

#if defined(__x86_64__)
// Each nibble's bits from a table of 16, 32 bytes at a time; a byte's count
// is at most 8, so the ten groups of a line add up in bytes before they are
// summed.
[[gnu::target("avx2")]] int set_bits_avx2(const unsigned char* line) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256i sum = _mm256_setzero_si256();
  for (std::size_t i = 0; i < line_bytes; i += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + i));
    const __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(bytes, low4));
    const __m256i high = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low4));
    sum = _mm256_add_epi8(sum, _mm256_add_epi8(low, high));
  }
  const __m256i words = _mm256_sad_epu8(sum, _mm256_setzero_si256());
  const __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  return static_cast<int>(_mm_cvtsi128_si64(pair) + _mm_extract_epi64(pair, 1));
}
#endif

int set_bits_in(const unsigned char* line) {
#if defined(__x86_64__)
  if (platform::cpu_has_avx2()) return set_bits_avx2(line);
#endif
  return set_bits_portable(line);
}

}  // namespace

// A page ends after its line total, or after its first line when that is 0
// or less.
SetBitCount::SetBitCount(OneBitPalette palette, int pixels, int nlines, bool flipped)
    : most_pixels_(static_cast<std::uint64_t>(std::max(nlines, 1)) * static_cast<std::uint64_t>(pixels)),
      pixels_(pixels),
      palette_(palette),
      flipped_(flipped) {}

// The line's bits are the page's own, or turned over; its padding is clear
// either way. Whether the count settles the page is asked every eighth
// line: a line's count costs less than the question.
int SetBitCount::take(const unsigned char* line) {
  const auto black = static_cast<std::uint64_t>(set_bits_in(line));
  count_.set += flipped_ ? static_cast<std::uint64_t>(pixels_) - black : black;
  count_.pixels += static_cast<std::uint64_t>(pixels_);
  const bool asked = lines_++ % 8 == 0;
  if (asked && set_bit_settled(palette_, count_, most_pixels_, settled_white_)) {
    settled_ = true;
    return lines_done;
  }
  return 0;
}
