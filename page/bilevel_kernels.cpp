// SPDX-License-Identifier: MIT
#include "page/bilevel_kernels.h"

#include <cstring>

#include "page/bits.h"
#include "platform/cpu.h"
#include "trn/format.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Over white paper: the colour weighted by its opacity, white by the rest.
bool black_over_white(int r, int g, int b, int a) {
  return luminance(r, g, b) * a + 1000 * 255 * (255 - a) < black_below * 255;
}

}  // namespace

void rgb_to_bits_portable(unsigned char* line, const unsigned char* red, const unsigned char* green,
                          const unsigned char* blue, int pixels) {
  put_pixels(line, pixels, [&](int x) { return luminance(red[x], green[x], blue[x]) < black_below; });
}

void rgba_to_bits_portable(unsigned char* line, const unsigned char* red, const unsigned char* green,
                           const unsigned char* blue, const unsigned char* opacity, int pixels) {
  put_pixels(line, pixels, [&](int x) { return black_over_white(red[x], green[x], blue[x], opacity[x]); });
}

void index_to_bits_portable(unsigned char* line, const unsigned char* index, const BlackBitmap& black, int pixels) {
  put_pixels(line, pixels, [&](int x) { return (black[index[x] >> 3] >> (index[x] & 7) & 1) != 0; });
}

void nibbles_to_bits_portable(unsigned char* line, const unsigned char* index, const NibbleClasses& classes,
                              int pixels) {
  put_pixels(line, pixels, [&](int x) { return (classes.low[index[x] & 15] & classes.high[index[x] >> 4]) != 0; });
}

// Rows by the high nibble first, then columns by the low one: each line of
// the square that holds a black index is one of at most 8 patterns, the
// class whose bit its own table entry holds; the other table holds, for
// each place along a line, the classes whose pattern has it.
bool split_by_nibbles(const bool (&black)[256], NibbleClasses& classes) {
  for (const bool rows : {true, false}) {
    NibbleClasses found = {};
    std::uint8_t* const line_class = rows ? found.high : found.low;
    std::uint8_t* const place_classes = rows ? found.low : found.high;
    std::uint16_t patterns[8] = {};
    int known = 0;
    bool fits = true;
    for (int a = 0; a < 16 && fits; ++a) {
      unsigned pattern = 0;
      for (int b = 0; b < 16; ++b) pattern |= static_cast<unsigned>(black[rows ? 16 * a + b : 16 * b + a]) << b;
      if (pattern == 0) continue;
      int k = 0;
      while (k < known && patterns[k] != pattern) ++k;
      if (k == known) {
        if (known == 8) {
          fits = false;
          break;
        }
        patterns[known++] = static_cast<std::uint16_t>(pattern);
        for (int b = 0; b < 16; ++b) {
          if ((pattern >> b & 1) != 0) place_classes[b] = static_cast<std::uint8_t>(place_classes[b] | 1u << k);
        }
      }
      line_class[a] = static_cast<std::uint8_t>(1u << k);
    }
    if (fits) {
      classes = found;
      return true;
    }
  }
  return false;
}

// Eight bytes at a time, then the few left.
void copy_masked_portable(unsigned char* to, const unsigned char* from, std::uint32_t n, std::uint64_t mask) {
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, from + i, 8);
    word ^= mask;
    std::memcpy(to + i, &word, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<unsigned char>(from[i] ^ mask);
}

#if defined(__x86_64__)

namespace {

// The last, shorter group of the planes, copied out so that nothing past the
// scan line is read.
template <int Planes>
struct TailCopy {
  alignas(32) unsigned char bytes[Planes][32] = {};
};

// 32 flags, a byte each (its top bit set: black), in pixel order, as the 4
// bytes of the line they make (the lowest first), the first pixel of each
// in its top bit; only the first `n` pixels count.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t bits_of(__m256i flags, int n = 32) {
  // Each 8 bytes turned around, so that movemask puts pixel 8k in bit 8k + 7.
  const __m256i reverse8 = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                            7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  if (n < 32) {
    const __m256i place = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                           20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    flags = _mm256_and_si256(flags, _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(n)), place));
  }
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(flags, reverse8)));
}

// 32 bytes as four vectors of 8 dwords, pixels 0-3 | 16-19, 4-7 | 20-23,
// 8-11 | 24-27, 12-15 | 28-31 (the 128-bit halves), each dword a pair of
// words (`first`, `second`): the order that two packs with saturation put
// back as pixels 0 to 31.
struct Quads {
  __m256i q[4];
};

[[gnu::target("avx2"), gnu::always_inline]] inline Quads word_pairs(__m256i first, __m256i second) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i low = _mm256_unpacklo_epi8(first, second);
  const __m256i high = _mm256_unpackhi_epi8(first, second);
  return {{_mm256_unpacklo_epi8(low, zero), _mm256_unpackhi_epi8(low, zero), _mm256_unpacklo_epi8(high, zero),
           _mm256_unpackhi_epi8(high, zero)}};
}

// 299 R + 587 G + 114 B - 128000 for each pixel, exactly: (R, G) words
// times (299, 587), and (B, 250) words times (114, -512).
[[gnu::target("avx2"), gnu::always_inline]] inline Quads luminance_less_threshold(__m256i r, __m256i g, __m256i b) {
  const Quads rg = word_pairs(r, g);
  const Quads b250 = word_pairs(b, _mm256_set1_epi8(static_cast<char>(250)));
  const __m256i rg_weights = _mm256_set1_epi32(587 << 16 | 299);
  const __m256i b_weights = _mm256_set1_epi32(static_cast<int>(0xFE000000u | 114u));  // -512, 114
  Quads out;
  for (int i = 0; i < 4; ++i) {
    out.q[i] = _mm256_add_epi32(_mm256_madd_epi16(rg.q[i], rg_weights), _mm256_madd_epi16(b250.q[i], b_weights));
  }
  return out;
}

// The four vectors' dwords as 32 bytes in pixel order, each saturated.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pack_quads(const Quads& v) {
  return _mm256_packs_epi16(_mm256_packs_epi32(v.q[0], v.q[1]), _mm256_packs_epi32(v.q[2], v.q[3]));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// With 299 = 256 + 43 and 587 = 512 + 75 the luminance is 256 (R + 2 G) +
// (43 R + 75 G + 114 B), the second part below 65536; it is below 128000 =
// 256 * 500 exactly when (R + 2 G) + (43 R + 75 G + 114 B) / 256, rounded
// down, is below 500. So sixteen pixels go in a register, in words, where
// the whole sum would take dwords. Given (R, G) and (B, 0) byte pairs, the
// word is negative for a black pixel. (Products by multiply-add alone: the
// compiler would make a plain multiply by 114 five shifts and adds.)
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rgb_black_words(__m256i rg, __m256i b0) {
  const __m256i low = _mm256_add_epi16(_mm256_maddubs_epi16(rg, _mm256_set1_epi16(75 << 8 | 43)),
                                       _mm256_maddubs_epi16(b0, _mm256_set1_epi16(114)));
  const __m256i high = _mm256_maddubs_epi16(rg, _mm256_set1_epi16(2 << 8 | 1));
  return _mm256_sub_epi16(_mm256_add_epi16(high, _mm256_srli_epi16(low, 8)), _mm256_set1_epi16(500));
}

// The words of the unpacked low and high halves of each 128-bit lane pack
// back into pixel order, a black pixel's byte negative.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rgb_flags(const unsigned char* r, const unsigned char* g, const unsigned char* b) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i red = load(r), green = load(g), blue = load(b);
  const __m256i low = rgb_black_words(_mm256_unpacklo_epi8(red, green), _mm256_unpacklo_epi8(blue, zero));
  const __m256i high = rgb_black_words(_mm256_unpackhi_epi8(red, green), _mm256_unpackhi_epi8(blue, zero));
  return _mm256_packs_epi16(low, high);
}

// Over white paper the rule is A (255000 - L) > 255 * 127000, with L the
// luminance: (127000 - (L - 128000)) times A, the opacity widened to dwords
// in the order of the luminance's.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rgba_flags(const unsigned char* r, const unsigned char* g, const unsigned char* b,
                                           const unsigned char* a) {
  const Quads less = luminance_less_threshold(load(r), load(g), load(b));
  const Quads opacity = word_pairs(load(a), _mm256_setzero_si256());
  const __m256i white_room = _mm256_set1_epi32(127000);
  const __m256i limit = _mm256_set1_epi32(255 * 127000);
  Quads black;
  for (int i = 0; i < 4; ++i) {
    const __m256i darkness = _mm256_sub_epi32(white_room, less.q[i]);
    black.q[i] = _mm256_cmpgt_epi32(_mm256_mullo_epi32(darkness, opacity.q[i]), limit);
  }
  return pack_quads(black);
}

// Byte i / 8 of the bitmap from two 16-byte tables (the top bit of the
// index picks the table), then bit i % 8 of it.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i index_flags(const unsigned char* index, __m256i low_table, __m256i high_table) {
  const __m256i bit_of = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i i = load(index);
  const __m256i byte_at = _mm256_and_si256(_mm256_srli_epi16(i, 3), _mm256_set1_epi8(15));
  const __m256i bytes = _mm256_blendv_epi8(_mm256_shuffle_epi8(low_table, byte_at),
                                           _mm256_shuffle_epi8(high_table, byte_at), i);
  const __m256i bit = _mm256_shuffle_epi8(bit_of, _mm256_and_si256(i, _mm256_set1_epi8(7)));
  return _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit);
}

// Runs `flags_of` on each group of 32 pixels, two at a time while there
// are two, the last, shorter group from a copy, and clears the bytes after
// the pixels. The bits are stored as they lie in a register, the lowest
// byte first: this is x86-64 only.
template <int Planes, class FlagsOf>
[[gnu::target("avx2")]] void each_group(unsigned char* line, const unsigned char* const (&planes)[Planes],
                                        int pixels, FlagsOf flags_of) {
  const auto n = static_cast<std::size_t>(pixels);
  std::size_t x = 0;
  for (unsigned char* to = line; x + 64 <= n; x += 64, to += 8) {
    const std::uint32_t first = bits_of(flags_of(planes, x));
    const std::uint32_t second = bits_of(flags_of(planes, x + 32));
    std::memcpy(to, &first, sizeof first);
    std::memcpy(to + 4, &second, sizeof second);
  }
  if (x + 32 <= n) {
    const std::uint32_t bits = bits_of(flags_of(planes, x));
    std::memcpy(line + x / 8, &bits, sizeof bits);
    x += 32;
  }
  if (x < n) {
    TailCopy<Planes> tail;
    const unsigned char* copies[Planes];
    for (int p = 0; p < Planes; ++p) {
      std::memcpy(tail.bytes[p], planes[p] + x, n - x);
      copies[p] = tail.bytes[p];
    }
    const std::uint32_t bits = bits_of(flags_of(copies, 0), static_cast<int>(n - x));
    std::memcpy(line + x / 8, &bits, (n - x + 7) / 8);
  }
  const std::size_t used = (n + 7) / 8;
  std::memset(line + used, 0, line_bytes - used);
}

// The flags of the group at `x` of the planes `p`, for each_group.
struct RgbGroup {
  [[gnu::target("avx2")]] __m256i operator()(const unsigned char* const* p, std::size_t x) const {
    return rgb_flags(p[0] + x, p[1] + x, p[2] + x);
  }
};

// Where all 32 are solid the rule is the 24-bit one, which costs half as
// much: most pages with an opacity plane are solid throughout.
struct RgbaGroup {
  [[gnu::target("avx2")]] __m256i operator()(const unsigned char* const* p, std::size_t x) const {
    const __m256i solid = _mm256_cmpeq_epi8(load(p[3] + x), _mm256_set1_epi8(-1));
    if (_mm256_movemask_epi8(solid) == -1) return rgb_flags(p[0] + x, p[1] + x, p[2] + x);
    return rgba_flags(p[0] + x, p[1] + x, p[2] + x, p[3] + x);
  }
};

struct IndexGroup {
  __m256i low_table, high_table;
  [[gnu::target("avx2")]] __m256i operator()(const unsigned char* const* p, std::size_t x) const {
    return index_flags(p[0] + x, low_table, high_table);
  }
};

// Index i is black when low[i % 16] & high[i / 16] is not 0; adding 127
// with saturation sets the top bit of any byte not 0.
struct NibbleGroup {
  __m256i low_table, high_table;
  [[gnu::target("avx2")]] __m256i operator()(const unsigned char* const* p, std::size_t x) const {
    const __m256i nibble = _mm256_set1_epi8(15);
    const __m256i i = load(p[0] + x);
    const __m256i low = _mm256_shuffle_epi8(low_table, _mm256_and_si256(i, nibble));
    const __m256i high = _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(i, 4), nibble));
    return _mm256_adds_epu8(_mm256_and_si256(low, high), _mm256_set1_epi8(127));
  }
};

}  // namespace

[[gnu::target("avx2")]] void rgb_to_bits_avx2(unsigned char* line, const unsigned char* red,
                                              const unsigned char* green, const unsigned char* blue, int pixels) {
  const unsigned char* const planes[3] = {red, green, blue};
  each_group<3>(line, planes, pixels, RgbGroup{});
}

[[gnu::target("avx2")]] void rgba_to_bits_avx2(unsigned char* line, const unsigned char* red,
                                               const unsigned char* green, const unsigned char* blue,
                                               const unsigned char* opacity, int pixels) {
  const unsigned char* const planes[4] = {red, green, blue, opacity};
  each_group<4>(line, planes, pixels, RgbaGroup{});
}

[[gnu::target("avx2")]] void index_to_bits_avx2(unsigned char* line, const unsigned char* index,
                                                const BlackBitmap& black, int pixels) {
  const IndexGroup group{_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(black))),
                         _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(black + 16)))};
  const unsigned char* const planes[1] = {index};
  each_group<1>(line, planes, pixels, group);
}

[[gnu::target("avx2")]] void nibbles_to_bits_avx2(unsigned char* line, const unsigned char* index,
                                                  const NibbleClasses& classes, int pixels) {
  const NibbleGroup group{
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(classes.low))),
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(classes.high)))};
  const unsigned char* const planes[1] = {index};
  each_group<1>(line, planes, pixels, group);
}

// A scan line (mask 0) is copied 128 bytes at a time, a 1-bit line XORed
// 64 at a time.
[[gnu::target("avx2")]] void copy_masked_avx2(unsigned char* to, const unsigned char* from, std::uint32_t n,
                                              std::uint64_t mask) {
  std::uint32_t i = 0;
  if (mask == 0) {
    for (; i + 128 <= n; i += 128) {
      const __m256i a = load(from + i), b = load(from + i + 32), c = load(from + i + 64), d = load(from + i + 96);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 32), b);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 64), c);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 96), d);
    }
  }
  const __m256i masks = _mm256_set1_epi64x(static_cast<long long>(mask));
  for (; i + 64 <= n; i += 64) {
    const __m256i first = _mm256_xor_si256(load(from + i), masks);
    const __m256i second = _mm256_xor_si256(load(from + i + 32), masks);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 32), second);
  }
  if (i + 32 <= n) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), _mm256_xor_si256(load(from + i), masks));
    i += 32;
  }
  copy_masked_portable(to + i, from + i, n - i, mask);
}

#endif

const BilevelKernels& bilevel_kernels() {
  static const BilevelKernels chosen = []() -> BilevelKernels {
#if defined(__x86_64__)
    if (platform::cpu_has_avx2()) {
      return {rgb_to_bits_avx2, rgba_to_bits_avx2, index_to_bits_avx2, copy_masked_avx2, nibbles_to_bits_avx2};
    }
#endif
    return {rgb_to_bits_portable, rgba_to_bits_portable, index_to_bits_portable, copy_masked_portable,
            nibbles_to_bits_portable};
  }();
  return chosen;
}
