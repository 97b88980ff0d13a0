// SPDX-License-Identifier: MIT
// Fuzz target: trn2pbm's decoder on any bytes.
#include <cstdint>
#include <cstdlib>

#include "tools/trn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TrnImage image = decode_trn(data, size);
  if (image.rows.size() != image.lines * trn_row_bytes) std::abort();
  if (image.error.empty() && image.longest_line > 2 * trn_width) std::abort();
  return 0;
}
