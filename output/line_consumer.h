// SPDX-License-Identifier: MIT
// Where a page's complete bilevel lines can go besides its TRN output: one
// line at a time, 320 bytes, pixel p bit 7 - p % 8 of byte p / 8, 1 black.
#pragma once

class LineConsumer {
 public:
  // Takes the next line: 0 to be given the next, lines_done when it needs
  // no more, or an error number that fails the page.
  virtual int take(const unsigned char* line) = 0;

 protected:
  ~LineConsumer() = default;
};

inline constexpr int lines_done = -1;
