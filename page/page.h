// The page description: what a PCX header tells about the page behind it.
// The input piece fills it in from the header; the driver hands it to the
// output piece when the page starts. It holds values only, no state.
#pragma once

#include <array>
#include <cstdint>

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct Page {
  // The line total, y2 - y1 wrapping in 16 bits: one less than the PCX lines,
  // since a line is complete only when the next one starts.
  std::int16_t nlines = 0;
  std::uint16_t bplin = 0;  // bytes per line
  // The 16 colours of the header palette.
  std::array<Rgb, 16> palette = {};
};
