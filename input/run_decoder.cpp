// SPDX-License-Identifier: MIT
#include "input/run_decoder.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

unsigned char* put_copies(unsigned char* out, unsigned char byte, int count) {
  const std::uint64_t pattern = byte * 0x0101010101010101u;
  for (int i = 0; i < 64; i += 8) std::memcpy(out + i, &pattern, 8);
  return out + count;
}

unsigned char* decode_runs_portable(const unsigned char* p, const unsigned char* end, unsigned char* out,
                                    const unsigned char** next) {
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0xC0) {
      *out++ = b;
      ++p;
    } else if (p + 1 < end) {
      out = put_copies(out, p[1], b & 0x3F);
      p += 2;
    } else {
      break;  // an introducer whose byte is yet to come
    }
  }
  *next = p;
  return out;
}

#if defined(__x86_64__)

namespace {

// Bytes of 32 with both top bits set, one bit each.
[[gnu::target("avx2")]] std::uint32_t top_bits_set(const unsigned char* p) {
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(bytes, top), top)));
}

// Bytes of 32 with their top three bits set, one bit each: among the
// introducers, those of 32 copies or more.
[[gnu::target("avx2")]] std::uint32_t top_three_bits_set(const unsigned char* p) {
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0xE0));
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(bytes, top), top)));
}

// The introducers among 64 bytes, given those with both top bits set
// (`candidates`). In a row of candidates, introducers and run bytes take
// turns, the first being an introducer (the byte before the row is none),
// so introducers lie at even places in rows that start at an even place
// and at odd places in the others. Adding its first bit to each row that
// starts at an odd place clears that row, the carry running past its end:
// this sorts all rows at once. `run_byte_first` is 1 when the first of the
// 64 is the run byte of an introducer before them; it is then no candidate.
// It is set to the same for the byte after the 64.
std::uint64_t find_introducers(std::uint64_t candidates, std::uint64_t& run_byte_first) {
  constexpr std::uint64_t even_places = 0x5555555555555555u;
  candidates &= ~run_byte_first;
  const std::uint64_t follows_candidate = candidates << 1;
  const std::uint64_t odd_row_starts = candidates & ~even_places & ~follows_candidate;
  std::uint64_t carried;
  run_byte_first = __builtin_add_overflow(odd_row_starts, candidates, &carried) ? 1 : 0;
  const std::uint64_t run_bytes = (even_places ^ carried << 1) & follows_candidate;
  return candidates & ~run_bytes;
}

// Copies the literals [from, to) to `out`, 32 bytes at a time, and returns
// the end of them. It stores and reads 32 bytes even when there are none,
// so it reads up to 32 bytes from `to` on; none past `to` when there are
// some and their number is a multiple of 32.
[[gnu::target("avx2")]] unsigned char* copy_literals(unsigned char* out, const unsigned char* from,
                                                    const unsigned char* to) {
  const std::ptrdiff_t n = to - from;
  std::ptrdiff_t i = 0;
  do {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
    i += 32;
  } while (i < n);
  return out + n;
}

// The bytes a block of 64 reads: its last literal copy may read 32 bytes
// from the block's last byte on (see copy_literals).
constexpr std::ptrdiff_t block_reach = 64 + 31;

// Stores 32 copies of `byte` at `out`, or 64 for a block that may hold a
// count over 32 (`Long`): two stores cost less than a branch on the count.
template <bool Long>
[[gnu::target("avx2"), gnu::always_inline]] inline unsigned char* put_run(unsigned char* out, unsigned char byte,
                                                                         unsigned count) {
  const __m256i copies = _mm256_set1_epi8(static_cast<char>(byte));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), copies);
  if constexpr (Long) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), copies);
  return out + count;
}

// The byte each of 32 bytes stands for and how many times, as the token
// starting there: a literal once, an introducer its run byte `count` times.
// Only the places where a token starts are read.
[[gnu::target("avx2")]] void tokens_of(const unsigned char* p, unsigned char* value, unsigned char* count) {
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  const __m256i introducer = _mm256_cmpeq_epi8(_mm256_and_si256(bytes, top), top);
  _mm256_store_si256(reinterpret_cast<__m256i*>(value), _mm256_blendv_epi8(bytes, next, introducer));
  _mm256_store_si256(reinterpret_cast<__m256i*>(count),
                     _mm256_blendv_epi8(_mm256_set1_epi8(1), _mm256_andnot_si256(top, bytes), introducer));
}

// Stores the tokens that start at the places set in `starts`, of the block
// at `p`, a literal as a run of one.
template <bool Long>
[[gnu::target("avx2")]] unsigned char* put_tokens(unsigned char* out, const unsigned char* p, std::uint64_t starts) {
  alignas(32) unsigned char value[64];
  alignas(32) unsigned char count[64];
  tokens_of(p, value, count);
  tokens_of(p + 32, value + 32, count + 32);
  for (; starts != 0; starts &= starts - 1) {
    const std::size_t at = platform::lowest_set_bit(starts);
    out = put_run<Long>(out, value[at], count[at]);
  }
  return out;
}

// A block of nothing but runs holds 32 of them, from its first or second
// byte on (`first`), the last one's run byte then the byte after the block:
// each is stored without looking for it.
template <bool Long>
[[gnu::target("avx2")]] unsigned char* put_32_runs(unsigned char* out, const unsigned char* first) {
  alignas(32) unsigned char count[64];
  const __m256i low6 = _mm256_set1_epi8(0x3F);
  for (int half = 0; half < 64; half += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + half));
    _mm256_store_si256(reinterpret_cast<__m256i*>(count + half), _mm256_and_si256(bytes, low6));
  }
#pragma GCC unroll 32
  for (int k = 0; k < 64; k += 2) out = put_run<Long>(out, first[k + 1], count[k]);
  return out;
}

// Copies the literals from `literals` on and the runs set in `runs`, of the
// block at `p`, in turn: each stretch of literals before a run in one copy.
// Returns the end of the bytes decoded; `literals` becomes the first byte
// after the block's last run. Most stretches are shorter than 32 bytes, so
// their first 32 are stored whatever their length (the run stored after
// them covers what lies past them) and only a longer one takes a loop.
[[gnu::target("avx2")]] unsigned char* put_stretches(unsigned char* out, const unsigned char* p, std::uint64_t runs,
                                                    const unsigned char*& literals) {
  const unsigned char* from = literals;
  for (; runs != 0; runs &= runs - 1) {
    const unsigned char* const q = p + platform::lowest_set_bit(runs);
    const std::ptrdiff_t n = q - from;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
    if (n > 32) [[unlikely]] copy_literals(out + 32, from + 32, q);
    out = put_run<true>(out + n, q[1], q[0] & 0x3Fu);
    from = q + 2;
  }
  literals = from;
  return out;
}

}  // namespace

// The input is taken 64 bytes at a time while the bytes after them can be
// read; the last few go a byte at a time. A block with no introducer is
// left for a later copy of all the literals in a row. Of the others, a
// block of runs alone is stored run after run; one with more literals than
// runs has its literals copied a stretch at a time between the runs; any
// other is taken token by token, a literal as a run of one, which costs
// less than copying the short literal stretches between its runs.
[[gnu::target("avx2")]] unsigned char* decode_runs_avx2(const unsigned char* p, const unsigned char* end,
                                                       unsigned char* out, const unsigned char** next) {
  const unsigned char* literals = p;  // the first byte not yet decoded
  std::uint64_t run_byte_first = 0;
  for (; end - p >= block_reach; p += 64) {
    const std::uint64_t candidates = top_bits_set(p) | std::uint64_t{top_bits_set(p + 32)} << 32;
    // From a token's start on, every second byte a candidate: all are
    // introducers, the block nothing but runs, and it ends as it starts.
    const std::uint64_t run_places = 0x5555555555555555u << run_byte_first;
    if ((candidates & run_places) == run_places) {
      if (literals < p) out = copy_literals(out, literals, p);
      const std::uint64_t long_bytes = top_three_bits_set(p) | std::uint64_t{top_three_bits_set(p + 32)} << 32;
      const unsigned char* const first = p + run_byte_first;
      out = (long_bytes & run_places) != 0 ? put_32_runs<true>(out, first) : put_32_runs<false>(out, first);
      literals = p + 64 + run_byte_first;
      continue;
    }
    const std::uint64_t starts_with_run_byte = run_byte_first;
    const std::uint64_t runs = find_introducers(candidates, run_byte_first);
    if (runs == 0) continue;
    const std::uint64_t starts = ~(runs << 1 | starts_with_run_byte);
    if (std::popcount(starts) > 2 * std::popcount(runs)) {
      out = put_stretches(out, p, runs, literals);
      continue;
    }
    if (literals < p) out = copy_literals(out, literals, p);
    const std::uint64_t long_bytes = top_three_bits_set(p) | std::uint64_t{top_three_bits_set(p + 32)} << 32;
    out = (runs & long_bytes) != 0 ? put_tokens<true>(out, p, starts) : put_tokens<false>(out, p, starts);
    literals = p + 64 + run_byte_first;
  }
  // The literals after the last run, 32 at a time while they lie wholly
  // before the last few bytes, which go a byte at a time.
  if (const std::ptrdiff_t whole = (p - literals) & ~std::ptrdiff_t{31}; whole > 0) {
    out = copy_literals(out, literals, literals + whole);
    literals += whole;
  }
  return decode_runs_portable(literals, end, out, next);
}

#endif

RunDecoder run_decoder() {
  static const RunDecoder chosen = []() -> RunDecoder {
#if defined(__x86_64__)
    if (platform::cpu_has_avx2()) return decode_runs_avx2;
#endif
    return decode_runs_portable;
  }();
  return chosen;
}
