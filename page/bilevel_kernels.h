// SPDX-License-Identifier: MIT
// Bilevel kernels: a scan line of colour pixels turned into a line of 2560
// bits, pixel x in bit 7 - x % 8 of byte x / 8, a 1 bit black. Each kernel
// writes the whole 320-byte line: its first `pixels` (0 to 2560) bits from
// the scan line, the rest white. It reads exactly `pixels` bytes of each
// plane, nothing past them. Beside them, the copy that lays decoded bytes
// into a 1-bit line or a scan line, which reads and writes its `n` bytes
// and no others.
//
// A colour is black when its luminance, 299 R + 587 G + 114 B, is below
// 128000, about half of white's 255000. With an opacity A (0 clear, 255
// solid) the pixel is seen over white paper, in integers:
//   299 R A + 587 G A + 114 B A + 1000 * 255 * (255 - A) < 128000 * 255.
#pragma once

#include <cstdint>

// An indexed page's black flags: index i is black when bit i % 8 of byte
// i / 8 is set.
using BlackBitmap = std::uint8_t[32];

// The same flags for most palettes in fewer steps: the indices whose high
// nibble is h hold the black low nibbles of one of at most 8 classes (or
// the indices whose low nibble is l, by their high nibbles), so that index
// i is black when low[i % 16] & high[i / 16] is not 0.
struct NibbleClasses {
  std::uint8_t low[16];
  std::uint8_t high[16];
};

// The classes of the black indices `black`, when at most 8 rows or columns
// of the 16 x 16 square of indices differ: false when neither do.
bool split_by_nibbles(const bool (&black)[256], NibbleClasses& classes);

using RgbToBits = void (*)(unsigned char* line, const unsigned char* red, const unsigned char* green,
                           const unsigned char* blue, int pixels);
using RgbaToBits = void (*)(unsigned char* line, const unsigned char* red, const unsigned char* green,
                            const unsigned char* blue, const unsigned char* opacity, int pixels);
using IndexToBits = void (*)(unsigned char* line, const unsigned char* index, const BlackBitmap& black,
                             int pixels);
using NibblesToBits = void (*)(unsigned char* line, const unsigned char* index, const NibbleClasses& classes,
                               int pixels);
// Copies `n` bytes, each XORed with the low byte of `mask` (all its bytes
// alike): a 1-bit page's bytes into its line, turned over or not, and
// other pages' bytes into their scan line, with a mask of 0.
using CopyMasked = void (*)(unsigned char* to, const unsigned char* from, std::uint32_t n, std::uint64_t mask);

// One pixel at a time, on any processor.
void rgb_to_bits_portable(unsigned char* line, const unsigned char* red, const unsigned char* green,
                          const unsigned char* blue, int pixels);
void rgba_to_bits_portable(unsigned char* line, const unsigned char* red, const unsigned char* green,
                           const unsigned char* blue, const unsigned char* opacity, int pixels);
void index_to_bits_portable(unsigned char* line, const unsigned char* index, const BlackBitmap& black, int pixels);
void nibbles_to_bits_portable(unsigned char* line, const unsigned char* index, const NibbleClasses& classes,
                              int pixels);
void copy_masked_portable(unsigned char* to, const unsigned char* from, std::uint32_t n, std::uint64_t mask);

#if defined(__x86_64__)
// Need a processor with AVX2: 32 pixels at a time.
void rgb_to_bits_avx2(unsigned char* line, const unsigned char* red, const unsigned char* green,
                      const unsigned char* blue, int pixels);
void rgba_to_bits_avx2(unsigned char* line, const unsigned char* red, const unsigned char* green,
                       const unsigned char* blue, const unsigned char* opacity, int pixels);
void index_to_bits_avx2(unsigned char* line, const unsigned char* index, const BlackBitmap& black, int pixels);
void nibbles_to_bits_avx2(unsigned char* line, const unsigned char* index, const NibbleClasses& classes, int pixels);
// 64 or 128 bytes at a time.
void copy_masked_avx2(unsigned char* to, const unsigned char* from, std::uint32_t n, std::uint64_t mask);
#endif

struct BilevelKernels {
  RgbToBits rgb;
  RgbaToBits rgba;
  IndexToBits indexed;
  CopyMasked copy;
  NibblesToBits nibbles;
};

// The fastest kernels this processor can run, chosen on the first call.
const BilevelKernels& bilevel_kernels();
