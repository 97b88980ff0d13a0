// SPDX-License-Identifier: MIT
// PCX and DCX headers: a reader of the page headers and the DCX page
// directory of one input, which describes each page it probes as a Page.
// It owns the header buffer, the DCX page offsets and their extents; the
// page's image data is read by a RunStream (input/run_stream.h).
#pragma once

#include <cstdint>

#include "input/byte_source.h"
#include "input/pcx_format.h"
#include "page/page.h"

class PcxHeaderReader {
 public:
  // Reads `source`, which must outlive the reader. The header buffer starts
  // out zero and lives as long as the reader: a short header read keeps the
  // bytes of the header before it.
  explicit PcxHeaderReader(ByteSource& source) : source_(source) {}
  PcxHeaderReader(const PcxHeaderReader&) = delete;
  PcxHeaderReader& operator=(const PcxHeaderReader&) = delete;

  // Reads the header at `offset`: -1 on failure, 0 for a PCX page (`page`
  // filled in, data_at included; its layout may be one that is not read),
  // or the number of pages of a DCX directory. A page's 256-colour palette,
  // when its layout has one, is read at the end of its extent.
  int probe_header(std::int32_t offset, Page& page);

  // Offset of DCX page `i` (from 0), valid after probe_header(0) returned a
  // count above zero.
  std::int32_t pageofs(int i) const { return pageofs_[i]; }
  // The number of offsets the DCX directory listed; 0 for a PCX file.
  int npages() const { return npages_; }

 private:
  int read_directory();
  int read_long_directory(long got);
  void describe_page(Page& page) const;
  int read_palette256(std::int32_t offset, Page& page);

  ByteSource& source_;
  // The 128-byte PCX header of the current page; a DCX directory is read
  // into all 256 bytes. Bytes a short read leaves alone keep what they held.
  unsigned char hdrbuf_[dcx::short_directory_bytes] = {};
  std::int32_t pageofs_[dcx::max_pages] = {};
  int npages_ = 0;
};
