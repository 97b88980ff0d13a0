// SPDX-License-Identifier: MIT
#include "trn/line_encoder.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int pixels_per_line = line_pixels;
constexpr int bytes_per_line = line_bytes;

// 64 pixels of the line, the first in the most significant bit.
std::uint64_t load_pixels(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// The word turned end for end: bit 63 becomes bit 0.
std::uint64_t reverse_bits(std::uint64_t w) {
  w = __builtin_bswap64(w);
  w = (w >> 1 & 0x5555555555555555u) | (w & 0x5555555555555555u) << 1;
  w = (w >> 2 & 0x3333333333333333u) | (w & 0x3333333333333333u) << 2;
  return (w >> 4 & 0x0F0F0F0F0F0F0F0Fu) | (w & 0x0F0F0F0F0F0F0F0Fu) << 4;
}

}  // namespace

// A change is a pixel that differs from the one before it (pixel 0 is taken
// to follow a 0 pixel), and each change ends a run. A blank or solid word
// costs one test. Its changes are taken lowest bit first, so they are turned
// around to put pixel 0 in bit 0.
unsigned char* encode_line_portable(const unsigned char* line, unsigned char* out) {
  int run_start = 0;
  std::uint64_t before = 0;  // the pixel before the word, in bit 63
  for (int byte = 0; byte < bytes_per_line; byte += 8) {
    const std::uint64_t word = load_pixels(line + byte);
    const std::uint64_t changes_msb_first = word ^ (word >> 1 | before);
    before = word << 63;
    if (changes_msb_first == 0) continue;
    for (std::uint64_t changes = reverse_bits(changes_msb_first); changes != 0; changes &= changes - 1) {
      const int at = byte * 8 + std::countr_zero(changes);
      out = put_run(out, at - run_start);
      run_start = at;
    }
  }
  return put_run(out, pixels_per_line - run_start);
}

#if defined(__x86_64__)

namespace {

// The places of the changes of one byte of pixels, bit 7 (its first pixel)
// as place 0, in the order of the pixels; the rest of the eight is 0. Eight
// bytes an entry, so an entry is found by a scaled index alone.
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_change_places() {
  std::array<std::array<std::uint8_t, 8>, 256> table{};
  for (int b = 1; b < 256; ++b) {
    int count = 0;
    for (int place = 0; place < 8; ++place) {
      if (b >> (7 - place) & 1) table[b][count++] = static_cast<std::uint8_t>(place);
    }
  }
  return table;
}

alignas(8) constexpr std::array<std::array<std::uint8_t, 8>, 256> change_places = make_change_places();

// How many changes each byte of changes holds: a load costs less here than
// counting the bits, whose instruction the compiler pairs with a clearing one.
constexpr std::array<std::uint8_t, 256> make_change_counts() {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = static_cast<std::uint8_t>(std::popcount(static_cast<unsigned>(b)));
  return table;
}

constexpr std::array<std::uint8_t, 256> change_counts = make_change_counts();

// The position of the first pixel of each byte of the line, to be broadcast
// straight from memory.
constexpr std::array<std::uint16_t, bytes_per_line> make_byte_pixels() {
  std::array<std::uint16_t, bytes_per_line> table{};
  for (int b = 0; b < bytes_per_line; ++b) table[b] = static_cast<std::uint16_t>(8 * b);
  return table;
}

constexpr std::array<std::uint16_t, bytes_per_line> byte_pixels = make_byte_pixels();

// The changes of 32 bytes of pixels, each byte against the pixels before
// it: the byte shifted right by one, the last pixel of the byte before it
// moving in at the top. `before` holds the 32 bytes before these.
[[gnu::target("avx2")]] __m256i changes_of(__m256i pixels, __m256i before) {
  const __m256i low7 = _mm256_set1_epi8(0x7F);
  const __m256i previous = _mm256_alignr_epi8(pixels, _mm256_permute2x128_si256(before, pixels, 0x21), 15);
  const __m256i shifted = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(pixels, 1), low7),
                                          _mm256_andnot_si256(low7, _mm256_slli_epi16(previous, 7)));
  return _mm256_xor_si256(pixels, shifted);
}

// Room for the change positions of a line: one before pixel 0, up to 2560
// changes and the line's end, and the 32 past them that the last group of
// 32 runs reads (the last byte's store reaches only 8 past).
constexpr int position_room = 1 + pixels_per_line + 1 + 32;

// The 32 runs that end at positions[1] to [32], a byte each: one too long
// for a byte comes out with its top bit set.
[[gnu::target("avx2")]] __m256i run_lengths(const std::uint16_t* positions) {
  const auto* p = reinterpret_cast<const __m256i*>(positions);
  const auto* q = reinterpret_cast<const __m256i*>(positions + 1);
  const __m256i low = _mm256_sub_epi16(_mm256_loadu_si256(q), _mm256_loadu_si256(p));
  const __m256i high = _mm256_sub_epi16(_mm256_loadu_si256(q + 1), _mm256_loadu_si256(p + 1));
  // The pack works within each 128-bit half: put its quarters back in order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
}

// The n runs that end at positions[1] on, one at a time.
unsigned char* put_runs(unsigned char* out, const std::uint16_t* positions, int n) {
  for (int k = 0; k < n; ++k) out = put_run(out, positions[k + 1] - positions[k]);
  return out;
}

}  // namespace

// Two passes. The first writes the pixel position of every change, each
// changed byte's in one 16-byte store from a table, between a 0 in front
// and the line's end behind. The second takes the runs as differences of
// neighbouring positions, 32 at a time; a group holding a run too long for
// one byte, which a line has at most 20 of, goes one run at a time.
[[gnu::target("avx2")]] unsigned char* encode_line_avx2(const unsigned char* line, unsigned char* out) {
  alignas(32) unsigned char changes[32];
  alignas(16) std::uint16_t positions[position_room];
  positions[0] = 0;
  std::size_t count = 1;
  __m256i before = _mm256_setzero_si256();  // pixel 0 follows a 0 pixel
  for (std::size_t group = 0; group < bytes_per_line; group += 32) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + group));
    const __m256i changed = changes_of(pixels, before);
    before = pixels;
    _mm256_store_si256(reinterpret_cast<__m256i*>(changes), changed);
    const auto unchanged = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(changed, _mm256_setzero_si256())));
    const std::uint16_t* pixel = byte_pixels.data() + group;
    for (std::uint64_t bytes = ~unchanged; bytes != 0; bytes &= bytes - 1) {
      const std::size_t byte = platform::lowest_set_bit(bytes);
      const std::size_t c = changes[byte];
      const __m128i places =
          _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(change_places[c].data())));
      const __m128i at = _mm_add_epi16(places, _mm_set1_epi16(static_cast<short>(pixel[byte])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(positions + count), at);
      count += change_counts[c];
    }
  }
  positions[count] = pixels_per_line;
  const int runs = static_cast<int>(count);  // run k ends at positions[k + 1]
  int k = 0;
  for (; runs - k >= 32; k += 32) {
    const __m256i lengths = run_lengths(positions + k);
    if (_mm256_movemask_epi8(lengths) != 0) [[unlikely]] {
      out = put_runs(out, positions + k, 32);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), lengths);
      out += 32;
    }
  }
  if (k < runs) {
    // The lengths past the last run are of positions never written: only the counted ones matter.
    const int n = runs - k;
    const __m256i lengths = run_lengths(positions + k);
    if ((static_cast<std::uint32_t>(_mm256_movemask_epi8(lengths)) & ((std::uint32_t{1} << n) - 1)) != 0) {
      out = put_runs(out, positions + k, n);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), lengths);
      out += n;
    }
  }
  return out;
}

#endif

LineEncoder line_encoder() {
  static const LineEncoder chosen = []() -> LineEncoder {
#if defined(__x86_64__)
    if (platform::cpu_has_avx2()) return encode_line_avx2;
#endif
    return encode_line_portable;
  }();
  return chosen;
}
