// SPDX-License-Identifier: MIT
// The page layouts that are read: one table (page/layouts.cpp) that tells,
// for each pair of bits per pixel and planes, whether the page is read, how
// long its scan line is, how many pixels the line holds, which colours are
// black and how a scan line becomes the bilevel TRN line. The header
// reader, the writer, the refusal of a page that is not read, the fuzz
// oracle and the tests all take it from here: a new layout is one entry in
// the table (and a fixture in tests/fixtures/layouts/).
#pragma once

#include <cstdint>

#include "page/bilevel_kernels.h"
#include "page/page.h"

// A 1-bit page's palette: entry 1 clearly the brighter (black, then
// white), entry 0 clearly the brighter, or the two alike (zeros included).
enum class OneBitPalette { usual, white_first, alike };

// What a page's colours make black.
struct Colours {
  bool black[256] = {};  // by colour index
  BlackBitmap black_bits = {};  // of an indexed page, the same flags a bit each
  // Of an indexed page whose black indices split by nibbles (by_nibbles),
  // the same flags again, for the cheaper look-up.
  bool by_nibbles = false;
  NibbleClasses nibbles = {};
  // Eight copies of the byte a 1-bit page's bytes are XORed with: 0xFF when
  // a set bit is white, 0x00 when it is black.
  std::uint64_t xor_mask = 0;
  // What a 1-bit page's two palette entries say, which decides the page only
  // when its bits do not (see set_bit_white).
  OneBitPalette one_bit = OneBitPalette::usual;
  // By colour index, the value 299 R + 587 G + 114 B that error diffusion
  // starts from (--dither).
  std::int32_t value[256] = {};
};

// The set bits among the pixels a 1-bit page's encoded lines take.
struct BitCount {
  std::uint64_t set = 0;
  std::uint64_t pixels = 0;
};

// Whether a set bit is white on a 1-bit page. No header field tells how a
// writer stored its bits (ImageMagick and GraphicsMagick write the same
// usual palette and store opposite bits), so a page clearly mostly one
// colour (two thirds or more of its bits alike) is taken as mostly paper.
// In between, the usual palette makes a set bit white, a white-first one
// black, and alike entries go by the majority. A page of no pixels is white.
bool set_bit_white(OneBitPalette palette, const BitCount& count);

// Whether `count`, of a page whose lines take at most `most_pixels`, already
// decides set_bit_white whatever the rest of its pixels hold; if so
// `white` is the decision.
bool set_bit_settled(OneBitPalette palette, const BitCount& count, std::uint64_t most_pixels, bool& white);

// Makes the scan line `scanline` of `page` into `line`, 320 bytes: its
// first `pixels` pixels (at most 2560) black as `colours` tells, and white
// after them.
using ToBilevel = void (*)(const unsigned char* scanline, const Page& page, const Colours& colours, int pixels,
                           unsigned char* line);

// The values (page/error_diffusion.h) of the first `pixels` pixels of the
// scan line `scanline` of `page`, into `values`.
using ToValues = void (*)(const unsigned char* scanline, const Page& page, const Colours& colours, int pixels,
                          std::int32_t* values);

struct PageLayout {
  const char* name;
  // Whether a header of `bits` per pixel in `planes` planes is this layout;
  // the first entry that takes it is the page's layout.
  bool (*takes)(int bits, int planes);
  // Bytes of one scan line, all its planes.
  std::uint32_t (*scanline_bytes)(const Page& page);
  // The pixels a scan line holds, before the cut at 2560.
  std::uint32_t (*line_pixels)(const Page& page);
  // Whether the page's 256-colour palette, at the end of its extent, is read.
  bool reads_palette256;
  // Which colours are black (and a 1-bit page's mask).
  void (*colours)(const Page& page, Colours& colours);
  // How a scan line becomes bilevel; null when the scan line's bytes are
  // the line's own, XORed with the mask as they are laid in (1-bit pages).
  ToBilevel to_bilevel;
  // The pixels' values for --dither; null when the page is made bilevel as
  // it is (1-bit pages).
  ToValues to_values = nullptr;
};

// The pixels of a line that are the page's own, before the cut at 2560:
// the layout's, or fewer when the header's width (x2 - x1 + 1) ends the
// picture inside the line's last two bytes; the pixels after it are
// padding, white whatever the palette.
std::uint32_t own_pixels(const Page& page, const PageLayout& layout);

// The layout of a page of `bits` per pixel in `planes` planes, or null for
// a page that is not read. A header of zeros (an empty or very short file)
// is a 1-bit page.
const PageLayout* find_layout(int bits, int planes);

// Whether some layout that is read takes pages of `bits` per pixel, in any
// number of planes.
bool bits_are_read(int bits);

// Every layout that is read, in the order they are tried.
struct LayoutTable {
  const PageLayout* begin;
  const PageLayout* end;
};
LayoutTable page_layouts();
