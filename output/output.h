// SPDX-License-Identifier: MIT
// Line assembly and TRN output: a writer of TRN files, one page at a time.
// It owns the 2560-pixel line buffer, the scan-line buffer, the page's line
// and column counters and the 16 KB output buffer; it lays decoded image
// bytes into lines, makes each line of a page of more than one bit per
// pixel bilevel, encodes each line as TRN run lengths and writes the file
// it is given.
#pragma once

#include <cstdint>
#include <memory>

#include "output/bilevel_kernels.h"
#include "output/line_encoder.h"
#include "page/page.h"

inline constexpr int line_pixels = 2560;
inline constexpr int line_bytes = line_pixels / 8;
inline constexpr int outbuf_size = 16384;
// The longest scan line: 4 planes of 65535 bytes.
inline constexpr std::uint32_t max_scanline_bytes = 4u * 65535u;

// Every TRN file starts with "Tarn Image File", an end-of-file mark and two
// check bytes; its lines follow with no count, width or separator.
inline constexpr unsigned char trn_signature[18] = {'T', 'a', 'r', 'n', ' ', 'I', 'm', 'a', 'g',
                                                    'e', ' ', 'F', 'i', 'l', 'e', 0x1A, 0xAA, 0xBB};

enum class PlaceOutcome { continue_page, page_complete, page_failed };

// Where a writer shows its progress count: "%5d\r" with the lines still to
// come every tenth line, and "      \r" to blank it when the page ends.
class ProgressSink {
 public:
  virtual void show(const char* text) = 0;

 protected:
  ~ProgressSink() = default;
};

// Standard output, flushed after each count only when it is a terminal.
ProgressSink& standard_progress();

class TrnWriter {
 public:
  TrnWriter();
  TrnWriter(const TrnWriter&) = delete;
  TrnWriter& operator=(const TrnWriter&) = delete;

  // Starts a page described by `page`, to be written to `fd` (which stays
  // the caller's to close): the counters start at 0, and the page's colours
  // decide which pixels are black.
  void start_page(int fd, const Page& page, ProgressSink& progress = standard_progress());

  // Clears the line buffer and writes the TRN signature straight to the
  // file; -1 when the write fails.
  int write_header();

  // Lays decoded image bytes into the line buffer (a 1-bit page) or the
  // scan-line buffer (any other), line after line, encoding each line they
  // complete; the bytes after the page's end are dropped.
  PlaceOutcome place_image(const unsigned char* bytes, int n);

  // Encodes the line buffer as one TRN line: negative when a block write
  // failed.
  int encode_line();

  // Appends bytes to the output buffer, writing each block of 16384 bytes as
  // it fills: -1 when a block write failed, otherwise 0.
  int put_bytes(const unsigned char* data, int n);

  // Ends a page: writes the bytes still held and resets the page counters.
  // -1 when that last write fails.
  int flush_output();

  // The line being assembled; pixel p is bit 7 - p % 8 of byte p / 8, and
  // a 1 pixel is black.
  unsigned char linebuf[line_bytes] = {};

 private:
  PlaceOutcome complete_line();
  void make_bilevel();
  void show_lines_to_come() const;
  void show_progress(const char* text) const;

  int fd_ = -1;
  Page page_;
  ProgressSink* progress_ = &standard_progress();
  std::uint32_t line_length_ = 0;     // bytes of a scan line, all planes
  std::uint32_t stored_columns_ = 0;  // of them, those laid into line_dest_
  unsigned char* line_dest_ = linebuf;
  std::uint64_t xor_mask_ = 0;  // eight copies of what a 1-bit page's bytes are XORed with
  int pixels_ = 0;              // a scan line's own pixels, at most 2560
  std::uint32_t curcol_ = 0;    // next byte column of the line being assembled
  std::int16_t curline_ = 0;    // lines completed on this page
  // Whether each colour index of the page is black.
  bool black_[256] = {};
  BlackBitmap black_bits_ = {};  // the same flags, a bit each, for the kernels
  // A whole scan line of a page of more than one bit per pixel.
  std::unique_ptr<unsigned char[]> scanline_;
  int outcnt_ = 0;            // bytes held in outbuf_
  LineEncoder encode_ = line_encoder();
  const BilevelKernels& bilevel_ = bilevel_kernels();
  unsigned char outbuf_[outbuf_size] = {};
  // One line's TRN bytes.
  unsigned char encoded_[encoded_line_room] = {};
};
