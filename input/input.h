// SPDX-License-Identifier: MIT
// PCX and DCX input: a reader of one open input file, at a position of its
// own. It owns the header buffer, the DCX page directory, the 16 KB input
// buffer and the PCX run decoder, and describes each page it probes as a
// Page.
#pragma once

#include <cstdint>
#include <memory>

#include "input/run_decoder.h"
#include "page/page.h"

inline constexpr int inbuf_size = 16384;
// A DCX directory lists at most 1023 pages: with its signature, 4096 bytes.
inline constexpr int max_pages = 1023;

class PcxReader {
 public:
  // Reads `fd`, which stays the caller's to close. The header buffer starts
  // out zero and lives as long as the reader: a short header read keeps the
  // bytes of the header before it.
  explicit PcxReader(int fd);
  PcxReader(const PcxReader&) = delete;
  PcxReader& operator=(const PcxReader&) = delete;

  // Reads the header at `offset`: -1 on failure, 0 for a PCX page (`page`
  // filled in, its layout `unsupported` when the page is not one that is
  // read), or the number of pages of a DCX directory. An indexed page's
  // 256-colour palette is read without moving the file position.
  int probe_header(std::int32_t offset, Page& page);

  int fd() const { return fd_; }

  // Offset of DCX page `i` (from 0), valid after probe_header(0) returned a
  // count above zero.
  std::int32_t pageofs(int i) const { return pageofs_[i]; }
  // The number of offsets the DCX directory listed; 0 for a PCX file.
  int npages() const { return npages_; }

  // Decodes the next image bytes: the copies of the runs held whole in the
  // input buffer, which is refilled only when it holds no whole run. Points
  // `bytes` at them and returns their number, or 0 when no further run can
  // be read (the input is exhausted, or a read failed).
  int read_image(const unsigned char** bytes);

  // Where the image data of the page last probed starts: right after its
  // header, or where a short header read stopped.
  std::int64_t data_position() const { return pos_; }

  // Reads image data from `position` on, as a reader of another page's
  // header would after probing it (so that pages can be read side by side,
  // each by a reader of its own).
  void start_data(std::int64_t position);

  // Drops whatever the input buffer holds, so that the next page reads from
  // the file position its own header read left behind.
  void empty_inbuf();

  // The errno of a refill of the input buffer that failed with a read error,
  // or 0 while the input has only been read or has simply ended.
  int read_error() const { return read_error_; }

 private:
  int read_directory();
  int read_long_directory();
  void describe_page(Page& page) const;
  int read_palette256(std::int32_t offset, Page& page);
  int get_byte();
  int read_run();
  unsigned char* decode_buffered(unsigned char* out);

  int fd_;
  // The reader's own position in the file: it reads at offsets, never
  // moving the file's position, which readers on other threads share.
  std::int64_t pos_ = 0;
  // The 128-byte PCX header of the current page; a DCX directory is read
  // into all 256 bytes. Bytes a short read leaves alone keep what they held.
  unsigned char hdrbuf_[256] = {};
  std::int32_t pageofs_[max_pages] = {};
  int npages_ = 0;
  unsigned char inbuf_[inbuf_size] = {};
  int incnt_ = 0;
  const unsigned char* inptr_ = inbuf_;
  int read_error_ = 0;
  // The current run: `runcnt_` copies (0 to 63) of the byte `runbyte_`,
  // which is -1 once the input is exhausted.
  std::int16_t runcnt_ = 0;
  std::int16_t runbyte_ = 0;
  RunDecoder decode_ = run_decoder();
  // Decoded image bytes: see read_image.
  std::unique_ptr<unsigned char[]> imgbuf_;
};
