// SPDX-License-Identifier: MIT
#include "trn/trn_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "trn/format.h"

namespace {

// Sets pixels [from, from + n) of a row to 1.
void paint(unsigned char* row, std::size_t from, std::size_t n) {
  // From 6 with n = 3, this sets 0x03 in byte 0 and 0x80 in byte 1.
  for (std::size_t p = from; p < from + n; ++p) row[p / 8] |= static_cast<unsigned char>(0x80 >> (p % 8));
}

}  // namespace

// When this returns false, block_[pos_] is valid to read, so each byte taken needs a call first.
bool TrnReader::at_end() {
  if (pos_ < size_) return false;
  // After a fault the source is not asked again.
  if (!error_.empty()) return true;
  long got;
  do {
    got = source_(block_, sizeof block_);
  } while (got == -EINTR);
  if (got < 0) {
    error_ = std::strerror(static_cast<int>(-got));
    got = 0;
  }
  pos_ = 0;
  size_ = static_cast<std::size_t>(got);
  return size_ == 0;
}

bool TrnReader::read_signature() {
  unsigned char found[sizeof trn_signature];
  std::size_t n = 0;
  // Taken byte by byte, since the source may return fewer bytes than the signature holds.
  for (; n < sizeof found && !at_end(); ++n) found[n] = block_[pos_++];
  if (!error_.empty()) return false;
  if (n < sizeof found || std::memcmp(found, trn_signature, sizeof found) != 0) {
    error_ = "not a TRN file (no signature)";
    return false;
  }
  return true;
}

bool TrnReader::fail_line(const char* what) {
  // at_end may have just recorded a read error, which is kept over `what`. lines_ counts finished
  // lines, so the one in progress is one more.
  if (error_.empty()) error_ = "line " + std::to_string(lines_ + 1) + ": " + what;
  return false;
}

bool TrnReader::read_line(unsigned char* row) {
  // Only here, between lines, is the end of the file no fault.
  if (!error_.empty() || at_end()) return false;
  if (row != nullptr) std::memset(row, 0, line_bytes);
  std::size_t length = 0;  // bytes of this line
  std::size_t x = 0;
  bool black = false;
  constexpr std::size_t width = line_pixels;
  while (x < width) {
    if (at_end()) return fail_line("the file ends inside the line");
    const unsigned char first = block_[pos_++];
    std::size_t n = first;
    ++length;
    if (is_long_run(first)) {
      if (at_end()) return fail_line("the file ends inside a run length");
      // 0x8A 0x00 gives 0x0A00 = 2560, a whole white line in one run.
      n = static_cast<std::size_t>(long_run(first, block_[pos_++]));
      ++length;
    }
    // Checked before painting, so that paint stays inside the row; a two-byte run can be as long
    // as 32767.
    if (n > width - x) return fail_line("runs overrun 2560 pixels");
    if (black && row != nullptr) paint(row, x, n);
    x += n;
    // A run of 0 only switches the colour, which is how a line starts with black.
    black = !black;
  }
  longest_line_ = std::max(longest_line_, length);
  ++lines_;
  return true;
}

TrnImage decode_trn(const unsigned char* data, std::size_t size) {
  std::size_t given = 0;
  TrnReader reader([&](unsigned char* block, std::size_t n) {
    // Once all the bytes are given, n becomes 0, which the reader takes as the end of the file.
    n = std::min(n, size - given);
    if (n > 0) std::memcpy(block, data + given, n);
    given += n;
    return static_cast<long>(n);
  });
  TrnImage image;
  if (reader.read_signature()) {
    unsigned char row[line_bytes];
    while (reader.read_line(row)) image.rows.insert(image.rows.end(), row, row + line_bytes);
  }
  image.lines = reader.lines();
  image.longest_line = reader.longest_line();
  image.error = reader.error();
  return image;
}
