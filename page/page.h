// SPDX-License-Identifier: MIT
// The page description: what a PCX header tells about the page behind it.
// The header reader fills it in from the header (and from the 256-colour
// palette at the end of the page, when there is one); convert_page hands it
// to the writer when the page starts. It holds values only, no state (its
// layout is an entry of a constant table).
#pragma once

#include <array>
#include <cstdint>

struct PageLayout;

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
  std::uint8_t nplanes = 0;  // the two make the page's layout: page/layouts.h
  // Byte 2: 0 stores the scan lines' bytes as they are, anything else
  // run-length codes them.
  bool run_length = true;
  // The picture's width, x2 - x1 + 1, or 0 when x2 < x1.
  std::uint32_t width = 0;
  // Where its image data starts: right after its header, or where a short
  // header read stopped.
  std::int64_t data_at = 0;
  // No byte of its header was read (a DCX page at or past the end of the
  // file, which keeps the header before it): a page of no data, as meant.
  bool header_missing = false;
  // The 16 colours of the header palette; a header palette of zeros stands
  // for the standard 16 colours.
  std::array<Rgb, 16> palette = {};
  // Indexed pages: the 256 colours stored at the end of the page, when it has
  // them; without them an index is a grey level.
  bool has_palette256 = false;
  std::array<Rgb, 256> palette256 = {};
  // Black and white swapped in the page's own pixels once it is bilevel
  // (--invert); the rest of a TRN line stays white.
  bool invert = false;
  // A page that is not 1 bit in 1 plane made black and white by error
  // diffusion (page/error_diffusion.h) instead of the threshold (--dither).
  bool dither = false;
  // How its lines are read (page/layouts.h), looked up once from its bits
  // per pixel and planes when its header is read: null for a layout that
  // is not read.
  const PageLayout* layout = nullptr;
};
