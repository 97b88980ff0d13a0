// SPDX-License-Identifier: MIT
// TRN reading, for looking at converted pages (trn2pbm, the tests and the
// fuzz oracles): the lines of a TRN file (trn/format.h) decoded back into
// 320-byte rows.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "trn/format.h"

// Reads a TRN file a line at a time from the bytes a source hands it, so
// that its memory stays within one block and one line whatever the size of
// the file: a file can be checked whole before anything is made of it, and
// read again to make it.
class TrnReader {
 public:
  // Puts up to `n` bytes into `block`: the count, 0 at the end of the file,
  // or minus the error number when a read fails (-EINTR is tried again).
  using Source = std::function<long(unsigned char* block, std::size_t n)>;

  explicit TrnReader(Source source) : source_(std::move(source)) {}

  // Reads and checks the signature; false, error() telling why, when it is
  // not there.
  bool read_signature();

  // A read that fails is a fault too, error() giving the system's text.

  // Decodes the next line into `row` (line_bytes bytes, cleared first)
  // when it is not null, or only checks it. False at the end of the file,
  // error() then empty, or on a fault, which error() tells with its place.
  bool read_line(unsigned char* row);

  std::size_t lines() const { return lines_; }
  std::size_t longest_line() const { return longest_line_; }  // in bytes of the TRN file
  const std::string& error() const { return error_; }

 private:
  bool at_end();  // refills the block; true at the end or on a read error
  bool fail_line(const char* what);

  Source source_;
  unsigned char block_[65536] = {};
  std::size_t pos_ = 0;
  std::size_t size_ = 0;
  std::size_t lines_ = 0;
  std::size_t longest_line_ = 0;
  std::string error_;
};

struct TrnImage {
  // One PBM row of 320 bytes per line, most significant bit first, 1 black.
  std::vector<unsigned char> rows;
  std::size_t lines = 0;
  std::size_t longest_line = 0;  // in bytes of the TRN file
  std::string error;             // empty when the whole file decoded
};

// Decodes a whole TRN file held in memory. On a fault, `error` tells what
// and where, and `rows` holds the lines before it.
TrnImage decode_trn(const unsigned char* data, std::size_t size);
