// SPDX-License-Identifier: MIT
// The page description: what a PCX header tells about the page behind it.
// The input piece fills it in from the header (and from the 256-colour
// palette at the end of the page, when there is one); the driver hands it to
// the output piece when the page starts. It holds values only, no state.
#pragma once

#include <array>
#include <cstdint>

// How a scan line stores its pixels, by the header's bits per pixel and
// planes. Every other pair of the two is a page that is not read.
enum class Layout : std::uint8_t {
  bilevel,      // 1 bit (or 0), 1 plane (or 0): 8 pixels a byte, the line as it is
  bit_planes,   // 1 bit, 2 to 4 planes: a pixel's index has one bit from each plane
  packed,       // 2 or 4 bits, 1 plane: 4 or 2 indices a byte, the first in the high bits
  indexed,      // 8 bits, 1 plane: one index a byte, into the 256-colour palette
  rgb,          // 8 bits, 3 or 4 planes: red, green and blue planes (a fourth is ignored)
  unsupported,  // anything else
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct Page {
  // The line total, y2 - y1 wrapping in 16 bits: one less than the PCX lines,
  // since a line is complete only when the next one starts.
  std::int16_t nlines = 0;
  std::uint16_t bplin = 0;  // bytes per line, of each plane
  // The header's own values, as they are (for messages).
  std::uint8_t bits_per_pixel = 0;
  std::uint8_t nplanes = 0;
  Layout layout = Layout::bilevel;
  // The 16 colours of the header palette; a header palette of zeros stands
  // for the standard 16 colours.
  std::array<Rgb, 16> palette = {};
  // Indexed pages: the 256 colours stored at the end of the page, when it has
  // them; without them an index is a grey level.
  bool has_palette256 = false;
  std::array<Rgb, 256> palette256 = {};
};
