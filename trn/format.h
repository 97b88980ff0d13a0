// SPDX-License-Identifier: MIT
// The TRN format: an 18-byte signature, then lines of 2560 pixels with no
// count, width or separator. Each line is its run lengths, alternating
// between the two pixel values and starting with 0 (white) pixels, so the
// first run is empty when pixel 0 is 1 (black); they add up to 2560. A run
// up to 127 is one byte; a longer one is two, 0x80 | n >> 8 and then n & 0xFF.
// In memory a line is 320 bytes: pixel p is bit 7 - p % 8 of byte p / 8.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

inline constexpr int line_pixels = 2560;
inline constexpr int line_bytes = line_pixels / 8;

// "Tarn Image File", an end-of-file mark and two check bytes.
inline constexpr unsigned char trn_signature[18] = {'T', 'a', 'r', 'n', ' ', 'I', 'm', 'a', 'g',
                                                    'e', ' ', 'F', 'i', 'l', 'e', 0x1A, 0xAA, 0xBB};

// Whether `head`, a file's first 18 bytes (all of it when it is shorter),
// is the start of a TRN file: the signature, or as much of it as the file
// holds, so that an empty file and one cut inside its signature count too.
inline bool is_trn_head(std::span<const unsigned char> head) {
  const std::size_t n = std::min(head.size(), sizeof trn_signature);
  return std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n), trn_signature);
}

// The longest line: alternating pixels, 2561 one-byte runs.
inline constexpr int longest_line = line_pixels + 1;

// A run up to 127 is one byte; a longer one is two, the first with its
// high bit set.
inline constexpr int longest_short_run = 127;
inline constexpr unsigned char long_run_mark = 0x80;

// Stores one run length at `at` and returns the position after it.
inline unsigned char* put_run(unsigned char* at, int n) {
  if (n > longest_short_run) {
    *at++ = static_cast<unsigned char>(long_run_mark | (n >> 8));
    *at++ = static_cast<unsigned char>(n & 0xFF);
  } else {
    *at++ = static_cast<unsigned char>(n);
  }
  return at;
}

// Whether a run's first byte starts a two-byte run.
inline constexpr bool is_long_run(unsigned char first) { return (first & long_run_mark) != 0; }

// The length of a two-byte run, from its two bytes.
inline constexpr int long_run(unsigned char first, unsigned char second) {
  return ((first & ~long_run_mark & 0xFF) << 8) | second;
}
