// SPDX-License-Identifier: MIT
#include "page/error_diffusion.h"

#include <algorithm>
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

#if defined(__x86_64__)

namespace {

// Steps of the block's eight lines side by side; words[j] of it holds, for
// each line, the pixels of steps 32 j to 32 j + 31, a 1 bit white.
constexpr int max_steps = line_pixels + 2 * ErrorDiffusion::block_rows;
using StepWords = std::uint32_t[max_steps / 32 + 2][8];

// A constant the compiler must keep as it is: it would make a product by 7
// a shift and a subtraction, two instructions for one.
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
// error row, for the first line of the next block. The first line takes
// the error row's errors with its values, added before the first step.
struct Lanes {
  const std::int32_t* rows;
  std::int32_t* error;
  int nrows;
  __m256i offsets, up, width, seven = opaque(7), three = opaque(3), five = opaque(5);
  __m256i not_first = _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1);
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
  // `values` is the first line's value at the step, `passed_below` where
  // the last line's error for the line below goes.
  template <bool Masked>
  [[gnu::target("avx2"), gnu::always_inline]] inline void step(const std::int32_t* values, std::int32_t* passed_below) {
    const __m256i value = _mm256_i32gather_epi32(values, offsets, 4);
    const __m256i passed = _mm256_permutevar8x32_epi32(pass, up);
    *passed_below = _mm256_cvtsi256_si32(passed);
    const __m256i t = _mm256_add_epi32(_mm256_add_epi32(value, carry), _mm256_and_si256(passed, not_first));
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
      for (int i = 0; i < 32; ++i) step<false>(values + i, passed_below + i);
      column = _mm256_add_epi32(column, _mm256_set1_epi32(32));
    } else {
      for (int s = from; s < std::min(steps, from + 32); ++s) step<true>(rows + s, error + s - 2 * nrows);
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

// The first line's values with the error from above added, eight at a time
// (the 16 values after the line's last are there to be changed).
[[gnu::target("avx2")]] void take_error(std::int32_t* values, const std::int32_t* error, int pixels) {
  for (int x = 0; x < pixels; x += 8) {
    auto* at = reinterpret_cast<__m256i*>(values + x);
    const __m256i from_above = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(error + x));
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), from_above));
  }
}

// Line k's pixel x is bit x + 2k of its lane's steps.
void put_line(const StepWords& words, int k, int pixels, unsigned char* line) {
  for (int j = 0; j < line_bytes / 4; ++j) {
    const std::uint64_t pair = std::uint64_t{words[j][k]} << 32 | words[j + 1][k];
    const auto black = static_cast<std::uint32_t>(~(pair << (2 * k) >> 32));
    const std::uint32_t bytes = __builtin_bswap32(black);  // the first pixel in the top bit of the first byte
    std::memcpy(line + 4 * j, &bytes, 4);
  }
  clear_from(line, pixels);
}

}  // namespace

[[gnu::target("avx2")]] void diffuse_avx2(const DiffusionBlock& block) {
  take_error(block.rows, block.error, block.pixels);
  alignas(32) StepWords words = {};
  Lanes lanes(block);
  const int steps = block.pixels + 2 * block.nrows;
  for (int j = 0; 32 * j < steps; ++j) lanes.run_word(j, steps, block.pixels, words);
  for (int k = 0; k < block.nrows; ++k) put_line(words, k, block.pixels, block.lines[k]);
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

#endif

const DiffusionKernels& diffusion_kernels() {
  static const DiffusionKernels chosen = []() -> DiffusionKernels {
#if defined(__x86_64__)
    if (platform::cpu_has_avx2()) return {diffuse_avx2, index_to_values_avx2};
#endif
    return {diffuse_portable, index_to_values_portable};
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
