#include "output/line_encoder.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int pixels_per_line = 2560;
constexpr int bytes_per_line = pixels_per_line / 8;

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

unsigned char* put_run(unsigned char* at, int n) {
  if (n > 127) {
    *at++ = static_cast<unsigned char>(0x80 | (n >> 8));
    *at++ = static_cast<unsigned char>(n & 0xFF);
  } else {
    *at++ = static_cast<unsigned char>(n);
  }
  return at;
}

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

// The changes of one byte of pixels, bit 7 (its first pixel) as place 0.
struct alignas(16) ByteChanges {
  // From runs[1] on, the runs ended by the byte's changes after its first;
  // runs[0] is left 0 for the run that its first change ends.
  unsigned char runs[8];
  unsigned char first;  // the place of the first change
  unsigned char last;   // the place of the last change
  unsigned char count;
};

constexpr std::array<ByteChanges, 256> make_byte_changes() {
  std::array<ByteChanges, 256> table{};
  for (int b = 1; b < 256; ++b) {
    ByteChanges& c = table[b];
    for (int place = 0; place < 8; ++place) {
      if ((b >> (7 - place) & 1) == 0) continue;
      if (c.count == 0) c.first = static_cast<unsigned char>(place);
      else c.runs[c.count] = static_cast<unsigned char>(place - c.last);
      c.last = static_cast<unsigned char>(place);
      ++c.count;
    }
  }
  return table;
}

constexpr std::array<ByteChanges, 256> byte_changes = make_byte_changes();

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

// Stores the runs that end at the changes of one byte of pixels, whose
// first pixel is `pixel`; `run_start` is where the first of them began.
// The byte's runs go out in one 8-byte store unless the first is too long
// for one byte, which happens at most 20 times in a line.
unsigned char* put_byte_runs(unsigned char* out, unsigned char changes, int pixel, int& run_start) {
  const ByteChanges& c = byte_changes[changes];
  const int first_run = pixel + c.first - run_start;
  run_start = pixel + c.last;
  std::uint64_t runs;
  std::memcpy(&runs, c.runs, sizeof runs);
  if (first_run > 127) [[unlikely]] {
    out = put_run(out, first_run);
    runs >>= 8;
    std::memcpy(out, &runs, sizeof runs);
    return out + c.count - 1;
  }
  runs |= static_cast<std::uint64_t>(first_run);  // x86 is little-endian: byte 0 goes first
  std::memcpy(out, &runs, sizeof runs);
  return out + c.count;
}

}  // namespace

// Only the bytes holding a change are visited, the line 32 bytes at a time.
// A byte's first change ends the run begun before it; its other changes end
// runs shorter than 8, which a table holds ready to be stored.
[[gnu::target("avx2")]] unsigned char* encode_line_avx2(const unsigned char* line, unsigned char* out) {
  alignas(32) unsigned char changes[32];
  __m256i before = _mm256_setzero_si256();  // pixel 0 follows a 0 pixel
  int run_start = 0;
  for (int group = 0; group < bytes_per_line; group += 32) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + group));
    const __m256i changed = changes_of(pixels, before);
    before = pixels;
    _mm256_store_si256(reinterpret_cast<__m256i*>(changes), changed);
    const auto unchanged = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(changed, _mm256_setzero_si256())));
    for (std::uint32_t bytes = ~unchanged; bytes != 0; bytes &= bytes - 1) {
      const int byte = __builtin_ctz(bytes);
      out = put_byte_runs(out, changes[byte], 8 * (group + byte), run_start);
    }
  }
  return put_run(out, pixels_per_line - run_start);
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
