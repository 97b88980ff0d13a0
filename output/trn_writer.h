// SPDX-License-Identifier: MIT
// Line assembly and TRN output: a writer of one page's TRN lines into a
// sink. It owns the 2560-pixel line buffer, the scan-line buffer, the
// page's colours and its line and column counters; it lays decoded image
// bytes into lines, makes each line of a page of more than one bit per
// pixel bilevel (as the page's layout tells), encodes each line as TRN run
// lengths and hands them to the sink, or hands the lines as they are to a
// LineConsumer.
#pragma once

#include <cstdint>
#include <memory>

#include "output/line_consumer.h"
#include "output/progress.h"
#include "output/set_bit_count.h"
#include "output/trn_sink.h"
#include "page/error_diffusion.h"
#include "page/layouts.h"
#include "page/page.h"
#include "trn/format.h"
#include "trn/line_encoder.h"

enum class PlaceOutcome { continue_page, page_complete, page_failed };

class TrnWriter {
 public:
  TrnWriter();
  TrnWriter(const TrnWriter&) = delete;
  TrnWriter& operator=(const TrnWriter&) = delete;

  // Starts a page described by `page`, to be written to `sink` and its
  // count shown to `progress`: the counters start at 0, and the page's
  // colours decide which pixels are black. Throws std::bad_alloc when its
  // scan line cannot be had.
  void start_page(const Page& page, TrnSink& sink, Progress& progress);
  // The same, its lines handed to `lines` instead of written: the page ends
  // once `lines` needs no more.
  void start_page(const Page& page, LineConsumer& lines, Progress& progress);

  // Whether the page started is a 1-bit page, whose set bits decide its
  // colours (set_bit_white).
  bool counts_bits() const { return layout_ != nullptr && layout_->to_bilevel == nullptr; }

  // A count of the set bits of the lines this writer lays out for the page
  // started, as they are now turned over.
  SetBitCount set_bit_count() const {
    return SetBitCount(colours_.one_bit, pixels_, page_.nlines, colours_.xor_mask != 0);
  }

  // Hands each line it writes to `count` as well, until the count needs no
  // more or the next page starts.
  void watch_lines(SetBitCount& count) { watcher_ = &count; }

  // What the lines written so far make of a set bit, and the decision that
  // turns the page's next start over.
  bool guessed_white() const { return (colours_.xor_mask != 0) != page_.invert; }
  void decide_set_bit(bool white);

  // Lines completed and written since the page started, until it is
  // complete (the driver knows a complete page's lines).
  int lines_so_far() const { return curline_; }

  // Clears the line buffer and writes the TRN signature straight out: 0, or
  // the error number.
  int write_header();

  // Lays decoded image bytes into the line buffer (a 1-bit page) or the
  // scan-line buffer (any other), line after line, encoding each line they
  // complete; the bytes after the page's end are dropped. When the page
  // fails, write_error() tells why.
  PlaceOutcome place_image(const unsigned char* bytes, int n);

  int write_error() const { return write_error_; }

  // Writes the lines a dithered page holds back (see hold_dithered_line)
  // when its data ends: 0, or the error number.
  int finish_lines();

 private:
  void start(const Page& page, Progress& progress);
  PlaceOutcome complete_line();
  void make_bilevel();
  void finish_line();
  std::uint64_t one_bit_mask(bool set_bit_white) const;
  void show_lines_to_come() const;
  void start_dithering();
  int hold_dithered_line();
  int write_held_lines();
  int put_line();
  int encode_line();

  TrnSink* sink_ = nullptr;        // null: the lines go to lines_
  LineConsumer* lines_ = nullptr;
  SetBitCount* watcher_ = nullptr;  // a final class: its take() is called directly
  Progress* progress_ = nullptr;
  unsigned char* line_dest_ = linebuf_;
  const PageLayout* layout_ = nullptr;  // null: a page that is not read
  std::unique_ptr<ErrorDiffusion> diffusion_;  // had at the first dithered page
  // A whole scan line of a page of more than one bit per pixel, sized for
  // the page.
  std::unique_ptr<unsigned char[]> scanline_;
  // The scan line made bilevel as the line completes: line_dest_, or a
  // whole one where it lies among the image bytes being placed.
  const unsigned char* scan_ = nullptr;
  LineEncoder encode_ = line_encoder();
  Page page_;
  Colours colours_;
  int write_error_ = 0;
  std::uint32_t line_length_ = 0;     // bytes of a scan line, all planes
  std::uint32_t stored_columns_ = 0;  // of them, those laid into line_dest_
  int pixels_ = 0;              // a scan line's own pixels, at most 2560
  int padding_to_ = 0;          // a 1-bit line's stored pixels, from pixels_ on padding
  std::uint32_t curcol_ = 0;    // next byte column of the line being assembled
  std::uint32_t scanline_room_ = 0;
  std::int16_t curline_ = 0;    // lines completed on this page
  bool line_work_ = false;      // a complete line needs finish_line()
  bool dithering_ = false;      // made bilevel by error diffusion (--dither)
  // The line being assembled; pixel p is bit 7 - p % 8 of byte p / 8, and
  // a 1 pixel is black.
  unsigned char linebuf_[line_bytes] = {};
};
