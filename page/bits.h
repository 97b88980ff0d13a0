// SPDX-License-Identifier: MIT
// What makes a colour black, and how a line's bits are filled from a test
// of each pixel: shared by the layouts' bilevel functions and the portable
// bilevel kernels.
#pragma once

#include <cstddef>
#include <cstring>

#include "page/page.h"
#include "trn/format.h"

// A colour is black when its luminance, 299 R + 587 G + 114 B, is below
// 128000, about half of white's 255000.
inline int luminance(int r, int g, int b) { return 299 * r + 587 * g + 114 * b; }
inline int luminance(const Rgb& c) { return luminance(c.r, c.g, c.b); }
inline constexpr int black_below = 128000;

// Fills the 320-byte `line` from `pixels` pixels, pixel x black when
// black_at(x); the pixels after them are white.
template <class BlackAt>
void put_pixels(unsigned char* line, int pixels, BlackAt black_at) {
  int x = 0;
  for (; x + 8 <= pixels; x += 8) {
    unsigned bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 1 | static_cast<unsigned>(black_at(x + i));
    line[x / 8] = static_cast<unsigned char>(bits);
  }
  if (x < pixels) {
    unsigned bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 1 | static_cast<unsigned>(x + i < pixels && black_at(x + i));
    line[x / 8] = static_cast<unsigned char>(bits);
    x += 8;
  }
  std::memset(line + x / 8, 0, static_cast<std::size_t>(line_bytes - x / 8));
}
