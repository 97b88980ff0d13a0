// SPDX-License-Identifier: MIT
#include "input/header_reader.h"

#include <algorithm>
#include <cstring>

#include "input/pcx_format.h"
#include "page/layouts.h"

namespace {

using pcx::le16;
using pcx::le32;

// What a header palette of zeros stands for: the 16 colours of the EGA.
constexpr Rgb standard_palette[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

// The 256-colour palette: 0x0C and 768 bytes of R, G, B, the last bytes of
// the page.
constexpr int palette256_bytes = 1 + 3 * 256;
constexpr unsigned char palette256_mark = 0x0C;

}  // namespace

// Only the maker mark, bits per pixel and planes are validated; any other
// 128 bytes are a page of `bplin` bytes per plane and line. The page's image
// data starts where the header's bytes end (data_at).
int PcxHeaderReader::probe_header(std::int32_t offset, Page& page) {
  if (offset < 0) return -1;  // no page lies before the file's start
  const long got = source_.read_full_at(hdrbuf_, pcx::header_size, offset);
  if (got < 0) return -1;
  page.data_at = offset + got;
  page.header_missing = got == 0;
  if (std::memcmp(hdrbuf_, dcx::signature, sizeof dcx::signature) == 0) {
    return offset != 0 ? -1 : read_directory();  // a page may not itself be a DCX file
  }
  // A PNG, a TIFF or a text file is no page. A read of no byte (an empty
  // file, a DCX page past the end) keeps the header it had, unchecked.
  if (got > 0 && hdrbuf_[0] != pcx::maker_mark) return -1;
  describe_page(page);
  if (page.layout != nullptr && page.layout->reads_palette256 && read_palette256(offset, page) < 0) return -1;
  return 0;
}

// The page as the header buffer describes it; the version is not consulted.
void PcxHeaderReader::describe_page(Page& page) const {
  page.nlines = static_cast<std::int16_t>(le16(hdrbuf_ + pcx::y2_at) - le16(hdrbuf_ + pcx::y1_at));
  page.bplin = le16(hdrbuf_ + pcx::bplin_at);
  page.bits_per_pixel = hdrbuf_[pcx::bits_per_pixel_at];
  page.nplanes = hdrbuf_[pcx::nplanes_at];
  page.layout = find_layout(page.bits_per_pixel, page.nplanes);
  page.run_length = hdrbuf_[pcx::encoding_at] != 0;
  const std::uint16_t x1 = le16(hdrbuf_ + pcx::x1_at), x2 = le16(hdrbuf_ + pcx::x2_at);
  page.width = x2 >= x1 ? static_cast<std::uint32_t>(x2 - x1 + 1) : 0;
  const unsigned char* const colours = hdrbuf_ + pcx::palette_at;
  const bool all_zero = std::all_of(colours, colours + pcx::palette_bytes, [](unsigned char c) { return c == 0; });
  for (int i = 0; i < 16; ++i) {
    page.palette[i] = all_zero ? standard_palette[i] : Rgb{colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]};
  }
  page.has_palette256 = false;
}

// A page's extent runs from its offset to the next greater offset in the
// DCX directory (compared as unsigned, as the directory stores them), or to
// the end of the file, and never past it. Its last 769 bytes are the
// 256-colour palette when the first of them is 0x0C and the extent holds
// the header as well. The palette is read at its own offset, as every read
// of the source is, so data_at is left as the header gave it; a read error
// fails like a header read.
int PcxHeaderReader::read_palette256(std::int32_t offset, Page& page) {
  const std::int64_t size = source_.size();
  if (size < 0) return -1;
  const std::uint32_t start = static_cast<std::uint32_t>(offset);
  std::int64_t end = size;
  for (int i = 0; i < npages(); ++i) {
    const std::uint32_t next = static_cast<std::uint32_t>(pageofs(i));
    if (next > start && next < end) end = next;
  }
  if (end - start < static_cast<std::int64_t>(pcx::header_size) + palette256_bytes) return 0;
  unsigned char bytes[palette256_bytes];
  const long got = source_.read_full_at(bytes, sizeof bytes, end - palette256_bytes);
  if (got < 0) return -1;
  if (got != palette256_bytes || bytes[0] != palette256_mark) return 0;
  for (int i = 0; i < 256; ++i) page.palette256[i] = Rgb{bytes[1 + 3 * i], bytes[2 + 3 * i], bytes[3 + 3 * i]};
  page.has_palette256 = true;
  return 0;
}

// A DCX directory lists page offsets after its signature, ended by an offset
// of 0. Its first 256 bytes (63 offsets) are read into the header buffer, so
// that a first page offset past the end of the file finds the signature
// again and is a bad page.
int PcxHeaderReader::read_directory() {
  const long got = source_.read_full_at(hdrbuf_, sizeof hdrbuf_, 0);
  if (got < 0) return -1;
  npages_ = 0;
  while (npages_ < dcx::short_directory_pages) {
    std::uint32_t ofs = le32(hdrbuf_ + 4 + 4 * npages_);
    if (ofs == 0) break;
    pageofs_[npages_++] = static_cast<std::int32_t>(ofs);
  }
  if (npages_ == 0) return -1;
  return npages_ < dcx::short_directory_pages ? npages_ : read_long_directory(got);
}

// A directory of 63 offsets with no 0 goes on in the slots after the first
// 256 bytes, up to 1023 offsets. Pages follow the directory, so a slot that
// reaches the lowest page offset seen so far is page data, not an offset:
// a directory of exactly 63 offsets with its first page at byte 256 ends
// there. Bytes past the end of the file read as zeros.
int PcxHeaderReader::read_long_directory(long got) {
  unsigned char rest[dcx::directory_bytes - sizeof hdrbuf_] = {};
  if (source_.read_full_at(rest, sizeof rest, got) < 0) return -1;
  std::uint32_t lowest = UINT32_MAX;
  for (int i = 0; i < npages_; ++i) lowest = std::min(lowest, static_cast<std::uint32_t>(pageofs_[i]));
  while (npages_ < dcx::max_pages) {
    const std::uint32_t slot = 4 + 4 * static_cast<std::uint32_t>(npages_);
    if (slot + 4 > lowest) break;
    const std::uint32_t ofs = le32(rest + (slot - sizeof hdrbuf_));
    if (ofs == 0) break;
    pageofs_[npages_++] = static_cast<std::int32_t>(ofs);
    lowest = std::min(lowest, ofs);
  }
  return npages_;
}
