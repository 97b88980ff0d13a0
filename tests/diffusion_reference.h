// SPDX-License-Identifier: MIT
// Floyd-Steinberg error diffusion written plainly from the rule, one pixel
// at a time over a whole page, for the tests to hold the program's against.
#pragma once

#include <cstddef>
#include <vector>

using PixelValues = std::vector<std::vector<long>>;  // [line][pixel], 0 to 255000
using BlackPixels = std::vector<std::vector<bool>>;  // [line][pixel]

// a / 16 rounded towards minus infinity.
inline long floor16(long a) { return a >= 0 ? a / 16 : -((-a + 15) / 16); }

// Each pixel is black when its value and the error it is given are below
// 128000, and passes what that got wrong on: 7/16 right, 3/16 below left,
// 5/16 below, the rest below right, each share rounded down; error for a
// pixel off the page is dropped.
inline BlackPixels reference_diffusion(const PixelValues& values, std::size_t pixels) {
  const std::size_t nlines = values.size();
  std::vector<std::vector<long>> error(nlines + 1, std::vector<long>(pixels, 0));
  BlackPixels black(nlines, std::vector<bool>(pixels, false));
  for (std::size_t y = 0; y < nlines; ++y) {
    for (std::size_t x = 0; x < pixels; ++x) {
      const long t = values[y][x] + error[y][x];
      black[y][x] = t < 128000;
      const long d = black[y][x] ? t : t - 255000;
      const long right = floor16(7 * d), below_left = floor16(3 * d), below = floor16(5 * d);
      if (x + 1 < pixels) error[y][x + 1] += right;
      if (x > 0) error[y + 1][x - 1] += below_left;
      error[y + 1][x] += below;
      if (x + 1 < pixels) error[y + 1][x + 1] += d - right - below_left - below;
    }
  }
  return black;
}
