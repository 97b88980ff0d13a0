// SPDX-License-Identifier: MIT
// TRN reading, for looking at converted pages: a TRN file is an 18-byte
// signature and then lines of 2560 pixels, each stored as alternating run
// lengths that start with 0 (white) pixels.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "trn/format.h"

struct TrnImage {
  // One PBM row of 320 bytes per line, most significant bit first, 1 black.
  std::vector<unsigned char> rows;
  std::size_t lines = 0;
  std::size_t longest_line = 0;  // in bytes of the TRN file
  std::string error;             // empty when the whole file decoded
};

inline constexpr std::size_t trn_width = line_pixels;
inline constexpr std::size_t trn_row_bytes = line_bytes;

// Decodes a whole TRN file held in memory. On a fault, `error` tells what
// and where, and `rows` holds the lines before it.
TrnImage decode_trn(const unsigned char* data, std::size_t size);
