// SPDX-License-Identifier: MIT
// PCX run decoders. A byte with both top bits set introduces a run: its low
// six bits are a count (0 to 63) and the next byte, whatever its value, is
// repeated that many times. Any other byte stands for itself once.
#pragma once

#include <cstddef>

// A decoder stores up to this many bytes past the last byte it decodes: a
// run is stored 64 bytes at a time, whatever its count.
inline constexpr std::size_t decoder_overrun = 64;

// The room a decoder needs at `out` for `input_bytes` bytes of input: two
// bytes yield at most 63, plus the overrun. For a 16384-byte block that is
// 32 * 16384 + 64.
constexpr std::size_t decoded_room(std::size_t input_bytes) { return 32 * input_bytes + decoder_overrun; }

// Stores `count` copies of `byte` at `out` and returns the end of them. It
// always stores 64 bytes, which costs less than deciding how many; what lies
// beyond the copies is overwritten by the bytes that follow.
unsigned char* put_copies(unsigned char* out, unsigned char byte, int count);

// Each decodes the runs held whole in [p, end) into `out` and returns the
// end of the bytes decoded; the bytes past it, up to decoder_overrun of
// them, are left undefined. `*next` is the first byte not decoded: `end`,
// or an introducer that is the last byte, its run byte yet to come. Both
// give the same bytes.

// A byte at a time.
unsigned char* decode_runs_portable(const unsigned char* p, const unsigned char* end, unsigned char* out,
                                    const unsigned char** next);

#if defined(__x86_64__)
// Needs a processor with AVX2: finds the introducers of 64 bytes at once,
// then stores the runs of a block of runs alone one after the other, copies
// the literals of a block of more literals than runs a stretch at a time
// between its runs, and stores each token of any other, a literal as a run
// of one, without a branch on each byte's kind.
unsigned char* decode_runs_avx2(const unsigned char* p, const unsigned char* end, unsigned char* out,
                                const unsigned char** next);
#endif

using RunDecoder = unsigned char* (*)(const unsigned char* p, const unsigned char* end, unsigned char* out,
                                      const unsigned char** next);

// The fastest decoder this processor can run, chosen on the first call.
RunDecoder run_decoder();
