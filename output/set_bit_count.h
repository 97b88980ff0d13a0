// SPDX-License-Identifier: MIT
// The count of a 1-bit page's set bits, which decides its colours
// (set_bit_white, page/layouts.h): a consumer of the page's lines as the
// writer lays them out, which counts the set bits of each line's own
// pixels until the count settles the page.
#pragma once

#include <cstdint>

#include "output/line_consumer.h"
#include "page/layouts.h"

class SetBitCount final : public LineConsumer {
 public:
  // Lines of `pixels` own pixels (the rest clear) of a page of `nlines`
  // lines (one when 0 or less), whose palette says `palette`; `flipped`
  // when the lines hold the page's bits turned over.
  SetBitCount(OneBitPalette palette, int pixels, int nlines, bool flipped);

  // Counts the line; lines_done once the count settles the page.
  int take(const unsigned char* line) override;

  // Whether a set bit is white: as the count settled it, or, when it did
  // not, as the lines counted decide it.
  bool white() const { return settled_ ? settled_white_ : set_bit_white(palette_, count_); }

 private:
  BitCount count_;
  std::uint64_t most_pixels_;  // the most the page's lines can take
  int pixels_;
  int lines_ = 0;
  OneBitPalette palette_;
  bool flipped_;
  bool settled_ = false;
  bool settled_white_ = false;
};
