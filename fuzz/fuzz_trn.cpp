// SPDX-License-Identifier: MIT
// Fuzz target: trn2pbm's decoder on any bytes, whole and handed over in
// small pieces (every line crosses the reader's refills), which must agree.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trn/trn_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TrnImage image = decode_trn(data, size);
  if (image.rows.size() != image.lines * line_bytes) std::abort();
  if (image.error.empty() && image.longest_line > 2 * line_pixels) std::abort();

  // Pieces of 1 to 7 bytes, their sizes taken from the data itself.
  std::size_t given = 0;
  TrnReader reader([&](unsigned char* block, std::size_t n) {
    const std::size_t piece = size == 0 ? 0 : 1 + data[given % size] % 7;
    n = std::min({n, piece, size - given});
    if (n > 0) std::memcpy(block, data + given, n);
    given += n;
    return static_cast<long>(n);
  });
  std::vector<unsigned char> row(line_bytes);
  std::size_t lines = 0;
  if (reader.read_signature()) {
    for (; reader.read_line(row.data()); ++lines) {
      if (std::memcmp(row.data(), image.rows.data() + lines * line_bytes, line_bytes) != 0) std::abort();
    }
  }
  if (lines != image.lines || reader.error() != image.error) std::abort();
  return 0;
}
