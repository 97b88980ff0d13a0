// SPDX-License-Identifier: MIT
#include "tools/trn.h"

#include <algorithm>
#include <cstring>

#include "trn/format.h"

namespace {

// Sets pixels [from, from + n) of a row to 1.
void paint(unsigned char* row, std::size_t from, std::size_t n) {
  // Bit 7 of a byte is its leftmost pixel: pixel 10 sets 0x20 in byte 1. Nothing is checked here,
  // so the caller must keep from + n within the row.
  for (std::size_t p = from; p < from + n; ++p) row[p / 8] |= static_cast<unsigned char>(0x80 >> (p % 8));
}

}  // namespace

TrnImage decode_trn(const unsigned char* data, std::size_t size) {
  TrnImage image;
  if (size < sizeof trn_signature || std::memcmp(data, trn_signature, sizeof trn_signature) != 0) {
    image.error = "not a TRN file (no signature)";
    return image;
  }
  std::size_t pos = sizeof trn_signature;
  while (pos < size) {
    std::size_t line_start = pos;
    std::vector<unsigned char> row(trn_row_bytes, 0);
    std::size_t x = 0;
    bool black = false;
    while (x < trn_width) {
      if (pos >= size) {
        image.error = "line " + std::to_string(image.lines + 1) + ": the file ends inside the line";
        return image;
      }
      std::size_t n = data[pos++];
      if (n & 0x80) {
        if (pos >= size) {
          image.error = "line " + std::to_string(image.lines + 1) + ": the file ends inside a run length";
          return image;
        }
        // The top bit marks a two-byte length, high part first: 0x8A 0x00 gives 0x0A00, 2560
        // pixels, a whole line.
        n = ((n & 0x7F) << 8) | data[pos++];
      }
      // x is below trn_width here, so the subtraction cannot wrap, and paint stays inside the row.
      if (n > trn_width - x) {
        image.error = "line " + std::to_string(image.lines + 1) + ": runs overrun 2560 pixels";
        return image;
      }
      if (black) paint(row.data(), x, n);
      x += n;
      // The colour changes after a run of 0 too, which is how a line starts with black.
      black = !black;
    }
    // Reached only by a complete line, so an error return leaves no partial row.
    image.rows.insert(image.rows.end(), row.begin(), row.end());
    image.longest_line = std::max(image.longest_line, pos - line_start);
    ++image.lines;
  }
  return image;
}
