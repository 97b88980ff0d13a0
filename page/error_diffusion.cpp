// SPDX-License-Identifier: MIT
#include "page/error_diffusion.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "page/bits.h"
#include "platform/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// What an error d passes on, each share rounded down: the shift of a
// negative number is arithmetic.
struct Shares {
  int right, below_left, below, below_right;
};

Shares shares_of(int d) {
  const int right = 7 * d >> 4;
  const int below_left = 3 * d >> 4;
  const int below = 5 * d >> 4;
  return {right, below_left, below, d - right - below_left - below};
}

// The pixels from `pixels` on are white.
void clear_from(unsigned char* line, int pixels) {
  const int whole = (pixels + 7) / 8;
  if (pixels % 8 != 0) line[pixels / 8] &= static_cast<unsigned char>(0xFF00u >> (pixels % 8));
  std::memset(line + whole, 0, static_cast<std::size_t>(line_bytes - whole));
}

// One line: error[x] holds what the line above passes to pixel x, and is
// replaced by what this line passes to the pixel below it once no pixel of
// this line adds to it any more (when the next pixel is decided).
void diffuse_row(const std::int32_t* value, std::int32_t* error, int pixels, unsigned char* line) {
  std::memset(line, 0, line_bytes);
  int carry = 0;  // from the pixel to the left
  int left = 0;   // for the pixel below and to the left, so far
  int here = 0;   // for the pixel below, so far
  for (int x = 0; x < pixels; ++x) {
    const int t = value[x] + error[x] + carry;
    const bool black = t < black_below;
    if (black) line[x / 8] = static_cast<unsigned char>(line[x / 8] | 0x80u >> (x % 8));
    const Shares share = shares_of(black ? t : t - white_value);
    if (x > 0) error[x - 1] = left + share.below_left;
    left = here + share.below;
    here = share.below_right;
    carry = share.right;
  }
  error[pixels - 1] = left;
}

}  // namespace

void diffuse_portable(const DiffusionBlock& block) {
  for (int k = 0; k < block.nrows; ++k) {
    diffuse_row(block.rows + k * ErrorDiffusion::row_stride, block.error, block.pixels, block.lines[k]);
  }
}

void index_to_values_portable(std::int32_t* values, const unsigned char* index, const std::int32_t* table,
                              int pixels) {
  for (int x = 0; x < pixels; ++x) values[x] = table[index[x]];
}

void rgb_to_values_portable(std::int32_t* values, const unsigned char* red, const unsigned char* green,
                            const unsigned char* blue, int pixels) {
  for (int x = 0; x < pixels; ++x) values[x] = luminance(red[x], green[x], blue[x]);
}

#if defined(__x86_64__)

namespace {

// Steps of the block's eight lines side by side; words[j] of it holds, for
// each line, the pixels of steps 32 j to 32 j + 31, a 1 bit white.
constexpr int max_steps = line_pixels + 2 * ErrorDiffusion::block_rows;
using StepWords = std::uint32_t[max_steps / 32 + 2][8];

// A constant the compiler must keep as it is: it would make a product by 7
// a shift and a subtraction, two instructions for one (and one by 114 five).
[[gnu::target("avx2")]] __m256i opaque(int value) {
  __m256i v = _mm256_set1_epi32(value);
  asm("" : "+x"(v));
  return v;
}

// Lane k works on line k of the block, at step s on its pixel s - 2k:
// two pixels behind the line above, the last pixel of which to pass it
// error was decided one step before. What a lane passes below reaches the
// next lane one step later (3/16 of this step's error, 5/16 of the one
// before, the rest of the one before that); the last line's goes to the
// error row, for the first line of the next block, behind the error row's
// errors for this block's first line, which it takes in their place.
struct Lanes {
  const std::int32_t* rows;
  std::int32_t* error;
  int nrows;
  __m256i offsets, up, width, seven = opaque(7), three = opaque(3), five = opaque(5);
  __m256i column = _mm256_setr_epi32(0, -2, -4, -6, -8, -10, -12, -14);
  __m256i carry = _mm256_setzero_si256(), pass = carry, later = carry, last = carry, white_bits = carry;

  // Lane k reads its line two values further back than the one above.
  static constexpr int skew = ErrorDiffusion::row_stride - 2;

  [[gnu::target("avx2")]] explicit Lanes(const DiffusionBlock& block)
      : rows(block.rows),
        error(block.error),
        nrows(block.nrows),
        offsets(_mm256_setr_epi32(0, skew, 2 * skew, 3 * skew, 4 * skew, 5 * skew, 6 * skew, 7 * skew)),
        up(_mm256_setr_epi32(nrows - 1, 0, 1, 2, 3, 4, 5, 6)),
        width(widths(block)) {}

  // The pixels of each lane's line; none for a lane without one.
  [[gnu::target("avx2")]] static __m256i widths(const DiffusionBlock& block) {
    alignas(32) int pixels[8];
    for (int k = 0; k < 8; ++k) pixels[k] = k < block.nrows ? block.pixels : 0;
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(pixels));
  }

  // A lane outside its line (before its first pixel, after its last, or a
  // lane without a line) decides nothing and passes nothing on.
  // `values` is the first line's value at the step, `above` the error the
  // line above the block passes to it, `passed_below` where the last
  // line's error for the line below goes.
  template <bool Masked>
  [[gnu::target("avx2"), gnu::always_inline]] inline void step(const std::int32_t* values, const std::int32_t* above,
                                                             std::int32_t* passed_below) {
    const __m256i value = _mm256_i32gather_epi32(values, offsets, 4);
    const __m256i passed = _mm256_permutevar8x32_epi32(pass, up);
    *passed_below = _mm256_cvtsi256_si32(passed);
    const __m256i taken = _mm256_blend_epi32(passed, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above)), 1);
    const __m256i t = _mm256_add_epi32(_mm256_add_epi32(value, carry), taken);
    const __m256i white = _mm256_cmpgt_epi32(t, _mm256_set1_epi32(black_below - 1));
    __m256i d = _mm256_sub_epi32(t, _mm256_and_si256(white, _mm256_set1_epi32(white_value)));
    if constexpr (Masked) {
      const __m256i inside =
          _mm256_and_si256(_mm256_cmpgt_epi32(column, _mm256_set1_epi32(-1)), _mm256_cmpgt_epi32(width, column));
      d = _mm256_and_si256(d, inside);
      column = _mm256_add_epi32(column, _mm256_set1_epi32(1));
    }
    const __m256i right = _mm256_srai_epi32(_mm256_mullo_epi32(d, seven), 4);
    const __m256i below_left = _mm256_srai_epi32(_mm256_mullo_epi32(d, three), 4);
    const __m256i below = _mm256_srai_epi32(_mm256_mullo_epi32(d, five), 4);
    carry = right;
    pass = _mm256_add_epi32(below_left, later);
    later = _mm256_add_epi32(below, last);
    last = _mm256_sub_epi32(d, _mm256_add_epi32(_mm256_add_epi32(right, below_left), below));
    white_bits = _mm256_sub_epi32(_mm256_slli_epi32(white_bits, 1), white);
  }

  // The 32 steps of word j, or those of them before `steps`; a word whose
  // steps all have every lane inside its line needs no masking.
  [[gnu::target("avx2")]] void run_word(int j, int steps, int unmasked_to, StepWords& words) {
    const int from = 32 * j;
    if (nrows == 8 && from >= 2 * 7 && from + 32 <= unmasked_to) {
      const std::int32_t* values = rows + from;
      std::int32_t* passed_below = error + from - 2 * nrows;
#pragma GCC unroll 8
      for (int i = 0; i < 32; ++i) step<false>(values + i, error + from + i, passed_below + i);
      column = _mm256_add_epi32(column, _mm256_set1_epi32(32));
    } else {
      for (int s = from; s < std::min(steps, from + 32); ++s) step<true>(rows + s, error + s, error + s - 2 * nrows);
    }
    const int taken = std::min(steps - from, 32);
    const __m256i bits = _mm256_sll_epi32(white_bits, _mm_cvtsi32_si128(32 - taken));
    _mm256_store_si256(reinterpret_cast<__m256i*>(words[j]), bits);
  }
};

[[gnu::target("avx2"), gnu::always_inline]] inline void look_up_eight(std::int32_t* values, const unsigned char* index,
                                                                     const std::int32_t* table) {
  const __m256i i = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(index)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(values), _mm256_i32gather_epi32(table, i, 4));
}

// Eight words of eight lanes turned over: words[i] lane k becomes
// words[k] lane i.
[[gnu::target("avx2"), gnu::always_inline]] inline void transpose(__m256i (&words)[8]) {
  __m256i pairs[8], quads[8];
  for (int i = 0; i < 8; i += 2) {
    pairs[i] = _mm256_unpacklo_epi32(words[i], words[i + 1]);
    pairs[i + 1] = _mm256_unpackhi_epi32(words[i], words[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    for (int h = 0; h < 2; ++h) {
      quads[i + 2 * h] = _mm256_unpacklo_epi64(pairs[i + h], pairs[i + 2 + h]);
      quads[i + 2 * h + 1] = _mm256_unpackhi_epi64(pairs[i + h], pairs[i + 2 + h]);
    }
  }
  for (int i = 0; i < 4; ++i) {
    words[i] = _mm256_permute2x128_si256(quads[i], quads[i + 4], 0x20);
    words[i + 4] = _mm256_permute2x128_si256(quads[i], quads[i + 4], 0x31);
  }
}

// Every line's pixels at once: line k's pixel x is bit x + 2k of its
// lane's steps, so each lane's words are shifted 2k to the left and turned
// to black bits with the first pixel in the top bit of the first byte,
// eight words of the eight lanes at a time, which are then turned over to
// be eight words of each line.
[[gnu::target("avx2")]] void put_lines(const StepWords& words, const DiffusionBlock& block) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i left = _mm256_add_epi32(lane, lane);
  const __m256i right = _mm256_sub_epi32(_mm256_set1_epi32(32), left);
  const __m256i byte_swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                             5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  static_assert(line_bytes % 32 == 0);
  for (int j = 0; j < line_bytes / 4; j += 8) {
    __m256i black[8];
    for (int i = 0; i < 8; ++i) {
      const __m256i here = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[j + i]));
      const __m256i next = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[j + i + 1]));
      const __m256i white = _mm256_or_si256(_mm256_sllv_epi32(here, left), _mm256_srlv_epi32(next, right));
      black[i] = _mm256_shuffle_epi8(_mm256_xor_si256(white, _mm256_set1_epi32(-1)), byte_swap);
    }
    transpose(black);
    for (int k = 0; k < block.nrows; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(block.lines[k] + 4 * j), black[k]);
    }
  }
  for (int k = 0; k < block.nrows; ++k) clear_from(block.lines[k], block.pixels);
}

// Up to eight lines.
[[gnu::target("avx2")]] void diffuse_eight(const DiffusionBlock& block) {
  alignas(32) StepWords words = {};
  Lanes lanes(block);
  const int steps = block.pixels + 2 * block.nrows;
  for (int j = 0; 32 * j < steps; ++j) lanes.run_word(j, steps, block.pixels, words);
  put_lines(words, block);
}

}  // namespace

// Eight lines at a time, the error row passed from each eight to the next.
void diffuse_avx2(const DiffusionBlock& block) {
  for (int first = 0; first < block.nrows; first += 8) {
    diffuse_eight({block.rows + first * ErrorDiffusion::row_stride, std::min(8, block.nrows - first), block.pixels,
                   block.error, block.lines + first});
  }
}

[[gnu::target("avx2")]] void index_to_values_avx2(std::int32_t* values, const unsigned char* index,
                                                  const std::int32_t* table, int pixels) {
  int x = 0;
  for (; x + 32 <= pixels; x += 32) {
    for (int i = 0; i < 32; i += 8) look_up_eight(values + x + i, index + x + i, table);
  }
  for (; x + 8 <= pixels; x += 8) look_up_eight(values + x, index + x, table);
  for (; x < pixels; ++x) values[x] = table[index[x]];
}

namespace {

// Eight bytes as eight dwords.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i widen8(const unsigned char* at) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
}

}  // namespace

[[gnu::target("avx2")]] void rgb_to_values_avx2(std::int32_t* values, const unsigned char* red,
                                                const unsigned char* green, const unsigned char* blue, int pixels) {
  const __m256i r = opaque(299), g = opaque(587), b = opaque(114);
  int x = 0;
  for (; x + 8 <= pixels; x += 8) {
    const __m256i rg = _mm256_add_epi32(_mm256_mullo_epi32(widen8(red + x), r), _mm256_mullo_epi32(widen8(green + x), g));
    const __m256i v = _mm256_add_epi32(rg, _mm256_mullo_epi32(widen8(blue + x), b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + x), v);
  }
  rgb_to_values_portable(values + x, red + x, green + x, blue + x, pixels - x);
}

namespace {

// The sixteen lines of a block side by side, as the AVX2 lanes do for eight
// (lane k on its pixel s - 2k at step s), with the mask registers doing the
// choices: a white pixel's error and the lanes that take error from the
// lane above are masks, not vectors to AND with.
constexpr int wide_rows = 16;
constexpr int max_wide_steps = line_pixels + 2 * wide_rows;
using WideStepWords = std::uint32_t[max_wide_steps / 32 + 2][wide_rows];

[[gnu::target("avx512f,avx512bw")]] __m512i opaque_wide(int value) {
  __m512i v = _mm512_set1_epi32(value);
  asm("" : "+v"(v));
  return v;
}

// Sixteen vectors of sixteen dwords turned over: rows[i] lane k becomes
// rows[k] lane i.
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline void transpose(__m512i (&rows)[16]) {
  __m512i pairs[16], quads[16], halves[16];
  for (int i = 0; i < 16; i += 2) {
    pairs[i] = _mm512_unpacklo_epi32(rows[i], rows[i + 1]);
    pairs[i + 1] = _mm512_unpackhi_epi32(rows[i], rows[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    for (int h = 0; h < 2; ++h) {
      quads[i + 2 * h] = _mm512_unpacklo_epi64(pairs[i + h], pairs[i + 2 + h]);
      quads[i + 2 * h + 1] = _mm512_unpackhi_epi64(pairs[i + h], pairs[i + 2 + h]);
    }
  }
  for (int i = 0; i < 16; i += 8) {
    for (int h = 0; h < 4; ++h) {
      halves[i + h] = _mm512_shuffle_i32x4(quads[i + h], quads[i + 4 + h], 0x88);
      halves[i + 4 + h] = _mm512_shuffle_i32x4(quads[i + h], quads[i + 4 + h], 0xDD);
    }
  }
  for (int h = 0; h < 8; ++h) {
    rows[h] = _mm512_shuffle_i32x4(halves[h], halves[8 + h], 0x88);
    rows[8 + h] = _mm512_shuffle_i32x4(halves[h], halves[8 + h], 0xDD);
  }
}

// The values of sixteen steps are read as sixteen pieces of the lines, each
// two pixels further back than the one above, and turned over so that each
// step's values are one vector: a gather a step costs this processor more
// than the turning over.
struct WideLanes {
  const std::int32_t* rows;
  std::int32_t* error;
  int nrows;
  __m512i up, width, seven = opaque_wide(7), three = opaque_wide(3), five = opaque_wide(5);
  __m512i column = _mm512_setr_epi32(0, -2, -4, -6, -8, -10, -12, -14, -16, -18, -20, -22, -24, -26, -28, -30);
  __m512i carry = _mm512_setzero_si512(), pass = carry, later = carry, last = carry, white_bits = carry;

  [[gnu::target("avx512f,avx512bw")]] explicit WideLanes(const DiffusionBlock& block)
      : rows(block.rows),
        error(block.error),
        nrows(block.nrows),
        up(_mm512_setr_epi32(nrows - 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14)),
        width(_mm512_maskz_mov_epi32(static_cast<__mmask16>((1u << nrows) - 1), _mm512_set1_epi32(block.pixels))) {}

  // values[i] lane k: line k's value at step from + i, its pixel from + i - 2k.
  [[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline void read_steps(int from, __m512i (&values)[16]) {
    for (int k = 0; k < wide_rows; ++k) {
      values[k] = _mm512_loadu_si512(rows + k * ErrorDiffusion::row_stride + from - 2 * k);
    }
    transpose(values);
  }

  template <bool Masked>
  [[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline void step(__m512i value, std::int32_t* passed_below) {
    const __m512i passed = _mm512_permutexvar_epi32(up, pass);
    *passed_below = _mm_cvtsi128_si32(_mm512_castsi512_si128(passed));
    __m512i t = _mm512_add_epi32(value, carry);
    t = _mm512_mask_add_epi32(t, 0xFFFE, t, passed);
    const __mmask16 white = _mm512_cmpgt_epi32_mask(t, _mm512_set1_epi32(black_below - 1));
    __m512i d = _mm512_mask_sub_epi32(t, white, t, _mm512_set1_epi32(white_value));
    if constexpr (Masked) {
      const __mmask16 inside = _mm512_mask_cmpgt_epi32_mask(_mm512_cmpgt_epi32_mask(width, column), column,
                                                            _mm512_set1_epi32(-1));
      d = _mm512_maskz_mov_epi32(inside, d);
      column = _mm512_add_epi32(column, _mm512_set1_epi32(1));
    }
    const __m512i right = _mm512_srai_epi32(_mm512_mullo_epi32(d, seven), 4);
    const __m512i below_left = _mm512_srai_epi32(_mm512_mullo_epi32(d, three), 4);
    const __m512i below = _mm512_srai_epi32(_mm512_mullo_epi32(d, five), 4);
    carry = right;
    pass = _mm512_add_epi32(below_left, later);
    later = _mm512_add_epi32(below, last);
    last = _mm512_sub_epi32(d, _mm512_add_epi32(_mm512_add_epi32(right, below_left), below));
    white_bits = _mm512_slli_epi32(white_bits, 1);
    white_bits = _mm512_mask_sub_epi32(white_bits, white, white_bits, _mm512_set1_epi32(-1));
  }

  [[gnu::target("avx512f,avx512bw")]] void run_word(int j, int steps, int unmasked_to, WideStepWords& words) {
    const int from = 32 * j;
    const bool unmasked = nrows == wide_rows && from >= 2 * (wide_rows - 1) && from + 32 <= unmasked_to;
    for (int half = from; half < std::min(steps, from + 32); half += 16) {
      __m512i values[16];
      read_steps(half, values);
      std::int32_t* const passed_below = error + half - 2 * nrows;
      if (unmasked) {
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) step<false>(values[i], passed_below + i);
      } else {
        for (int i = 0; i < std::min(16, steps - half); ++i) step<true>(values[i], passed_below + i);
      }
    }
    if (unmasked) column = _mm512_add_epi32(column, _mm512_set1_epi32(32));
    const int taken = std::min(steps - from, 32);
    const __m512i bits = _mm512_sll_epi32(white_bits, _mm_cvtsi32_si128(32 - taken));
    _mm512_store_si512(words[j], bits);
  }
};

// Every line's pixels at once: line k's pixel x is bit x + 2k of its lane's
// steps, so each lane's words are shifted 2k to the left, turned to black
// bits with the first pixel in the top bit of the first byte, and scattered
// to the lines, a word to each.
[[gnu::target("avx512f,avx512bw")]] void put_lines(const WideStepWords& words, const DiffusionBlock& block) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i left = _mm512_add_epi32(lane, lane);
  const __m512i right = _mm512_sub_epi32(_mm512_set1_epi32(32), left);
  const __m512i to_lines = _mm512_mullo_epi32(lane, _mm512_set1_epi32(line_bytes));
  const __m512i byte_swap = _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  const auto lines = static_cast<__mmask16>((1u << block.nrows) - 1);
  for (int j = 0; j < line_bytes / 4; ++j) {
    const __m512i here = _mm512_load_si512(words[j]), next = _mm512_load_si512(words[j + 1]);
    const __m512i white = _mm512_or_si512(_mm512_sllv_epi32(here, left), _mm512_srlv_epi32(next, right));
    const __m512i black = _mm512_shuffle_epi8(_mm512_xor_si512(white, _mm512_set1_epi32(-1)), byte_swap);
    _mm512_mask_i32scatter_epi32(block.lines[0] + 4 * j, lines, to_lines, black, 1);
  }
  for (int k = 0; k < block.nrows; ++k) clear_from(block.lines[k], block.pixels);
}

[[gnu::target("avx512f,avx512bw")]] void take_error_wide(std::int32_t* values, const std::int32_t* error,
                                                           int pixels) {
  for (int x = 0; x < pixels; x += 16) {
    const __m512i sum = _mm512_add_epi32(_mm512_loadu_si512(values + x), _mm512_loadu_si512(error + x));
    _mm512_storeu_si512(values + x, sum);
  }
}

}  // namespace

[[gnu::target("avx512f,avx512bw")]] void diffuse_avx512(const DiffusionBlock& block) {
  take_error_wide(block.rows, block.error, block.pixels);
  alignas(64) WideStepWords words = {};
  WideLanes lanes(block);
  const int steps = block.pixels + 2 * block.nrows;
  for (int j = 0; 32 * j < steps; ++j) lanes.run_word(j, steps, block.pixels, words);
  put_lines(words, block);
}

[[gnu::target("avx512f,avx512bw")]] void index_to_values_avx512(std::int32_t* values, const unsigned char* index,
                                                               const std::int32_t* table, int pixels) {
  int x = 0;
  for (; x + 16 <= pixels; x += 16) {
    const __m512i i = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(index + x)));
    _mm512_storeu_si512(values + x, _mm512_i32gather_epi32(i, table, 4));
  }
  for (; x < pixels; ++x) values[x] = table[index[x]];
}

namespace {

// 64 bytes, byte k being at(k), worked out by the compiler.
template <typename At>
constexpr std::array<unsigned char, 64> bytes_at(At at) {
  std::array<unsigned char, 64> bytes{};
  for (int k = 0; k < 64; ++k) bytes[static_cast<std::size_t>(k)] = static_cast<unsigned char>(at(k));
  return bytes;
}

// A table of 256 values below 2^24 as three planes of bytes: plane[p][q]
// holds byte p of entries 64 q to 64 q + 63. Byte p of 32 entries is picked
// out of 128 bytes by one byte permute; two of them make 64.
struct BytePlanes {
  __m512i plane[3][4];

  [[gnu::target("avx512f,avx512bw,avx512vbmi")]] explicit BytePlanes(const std::int32_t* table) {
    __m512i entries[16];
    for (int r = 0; r < 16; ++r) entries[r] = _mm512_loadu_si512(table + 16 * r);
    static constexpr auto first_bytes = bytes_at([](int k) { return 4 * (k % 32); });  // byte 0 of entry k mod 32
    __m512i pick = _mm512_loadu_si512(first_bytes.data());
    for (int p = 0; p < 3; ++p) {
      for (int q = 0; q < 4; ++q) {
        const __m512i low = _mm512_permutex2var_epi8(entries[4 * q], pick, entries[4 * q + 1]);
        const __m512i high = _mm512_permutex2var_epi8(entries[4 * q + 2], pick, entries[4 * q + 3]);
        plane[p][q] = _mm512_mask_blend_epi8(0xFFFFFFFF00000000ULL, low, high);
      }
      pick = _mm512_add_epi8(pick, _mm512_set1_epi8(1));
    }
  }
};

}  // namespace

// 64 pixels a round: the three bytes of each value looked up in their
// planes (the index's low seven bits pick one of 128, its top bit the
// half), then interleaved into dwords. Interleaving works within each
// 16-byte lane, so the indexes are first put in the order that makes the
// dwords come out in the pixels' order. No gather: a gather of 16 costs
// this processor more than the permutes of 64.
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] void index_to_values_avx512_vbmi(std::int32_t* values,
                                                                              const unsigned char* index,
                                                                              const std::int32_t* table,
                                                                              int pixels) {
  const BytePlanes planes(table);
  static constexpr auto order = bytes_at([](int at) { return 16 * (at % 16 / 4) + 4 * (at / 16) + at % 4; });
  const __m512i into_order = _mm512_loadu_si512(order.data());
  const __m512i zero = _mm512_setzero_si512();
  int x = 0;
  for (; x + 64 <= pixels; x += 64) {
    const __m512i i = _mm512_permutexvar_epi8(into_order, _mm512_loadu_si512(index + x));
    const __mmask64 high = _mm512_movepi8_mask(i);
    __m512i byte[3];
    for (int p = 0; p < 3; ++p) {
      const auto& plane = planes.plane[p];
      byte[p] = _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(plane[0], i, plane[1]),
                                       _mm512_permutex2var_epi8(plane[2], i, plane[3]));
    }
    const __m512i low = _mm512_unpacklo_epi8(byte[0], byte[1]), high_words = _mm512_unpackhi_epi8(byte[0], byte[1]);
    const __m512i top_low = _mm512_unpacklo_epi8(byte[2], zero), top_high = _mm512_unpackhi_epi8(byte[2], zero);
    _mm512_storeu_si512(values + x, _mm512_unpacklo_epi16(low, top_low));
    _mm512_storeu_si512(values + x + 16, _mm512_unpackhi_epi16(low, top_low));
    _mm512_storeu_si512(values + x + 32, _mm512_unpacklo_epi16(high_words, top_high));
    _mm512_storeu_si512(values + x + 48, _mm512_unpackhi_epi16(high_words, top_high));
  }
  index_to_values_avx512(values + x, index + x, table, pixels - x);
}

namespace {

// Sixteen bytes as sixteen dwords.
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline __m512i widen16(const unsigned char* at) {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

}  // namespace

[[gnu::target("avx512f,avx512bw")]] void rgb_to_values_avx512(std::int32_t* values, const unsigned char* red,
                                                              const unsigned char* green, const unsigned char* blue,
                                                              int pixels) {
  const __m512i r = opaque_wide(299), g = opaque_wide(587), b = opaque_wide(114);
  int x = 0;
  for (; x + 16 <= pixels; x += 16) {
    const __m512i rg =
        _mm512_add_epi32(_mm512_mullo_epi32(widen16(red + x), r), _mm512_mullo_epi32(widen16(green + x), g));
    const __m512i v = _mm512_add_epi32(rg, _mm512_mullo_epi32(widen16(blue + x), b));
    _mm512_storeu_si512(values + x, v);
  }
  rgb_to_values_portable(values + x, red + x, green + x, blue + x, pixels - x);
}

#endif

const DiffusionKernels& diffusion_kernels() {
  static const DiffusionKernels chosen = []() -> DiffusionKernels {
#if defined(__x86_64__)
    if (platform::cpu_has_avx512_vbmi()) return {diffuse_avx512, index_to_values_avx512_vbmi, rgb_to_values_avx512};
    if (platform::cpu_has_avx512()) return {diffuse_avx512, index_to_values_avx512, rgb_to_values_avx512};
    if (platform::cpu_has_avx2()) return {diffuse_avx2, index_to_values_avx2, rgb_to_values_avx2};
#endif
    return {diffuse_portable, index_to_values_portable, rgb_to_values_portable};
  }();
  return chosen;
}

void ErrorDiffusion::start(int pixels) {
  pixels_ = pixels;
  held_ = 0;
  std::fill(std::begin(error_), std::end(error_), 0);
}

// A page without pixels of its own makes white lines.
int ErrorDiffusion::diffuse() {
  const int n = held_;
  if (pixels_ == 0) {
    for (int k = 0; k < n; ++k) std::memset(lines_[k], 0, line_bytes);
  } else if (n > 0) {
    diffusion_kernels().diffuse({&rows_[0][margin], n, pixels_, &error_[margin], lines_});
  }
  held_ = 0;
  return n;
}
