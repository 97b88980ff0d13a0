// SPDX-License-Identifier: MIT
#include "input/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "page/layouts.h"
#include "platform/platform.h"

namespace {

// One block's runs always fit in the image buffer, after a run of at most
// 63 bytes carried over from the block before.
constexpr std::size_t imgbuf_size = 64 + decoded_room(inbuf_size);

// DCX files start with the 32-bit value 987654321.
constexpr unsigned char dcx_signature[4] = {0xB1, 0x68, 0xDE, 0x3A};

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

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

PcxReader::PcxReader(int fd) : fd_(fd), imgbuf_(new unsigned char[imgbuf_size]) {}

// Only bits per pixel and planes are validated; any other 128 bytes are a
// page of `bplin` bytes per plane and line. The reader's position after the
// read is the start of the page's image data.
int PcxReader::probe_header(std::int32_t offset, Page& page) {
  if (offset < 0) return -1;  // as a seek to it would fail
  const long got = platform::read_full_at(fd_, hdrbuf_, 128, offset);
  if (got < 0) return -1;
  pos_ = offset + got;
  if (std::memcmp(hdrbuf_, dcx_signature, sizeof dcx_signature) == 0) {
    return offset != 0 ? -1 : read_directory();  // a page may not itself be a DCX file
  }
  describe_page(page);
  const PageLayout* layout = layout_of(page);
  if (layout != nullptr && layout->reads_palette256 && read_palette256(offset, page) < 0) return -1;
  return 0;
}

// The page as the header buffer describes it: the x1 and x2 fields are not
// consulted, nor the version or the encoding.
void PcxReader::describe_page(Page& page) const {
  page.nlines = static_cast<std::int16_t>(le16(hdrbuf_ + 10) - le16(hdrbuf_ + 6));
  page.bplin = le16(hdrbuf_ + 66);
  page.bits_per_pixel = hdrbuf_[3];
  page.nplanes = hdrbuf_[65];
  const unsigned char* const colours = hdrbuf_ + 16;
  const bool all_zero = std::all_of(colours, colours + 48, [](unsigned char c) { return c == 0; });
  for (int i = 0; i < 16; ++i) {
    page.palette[i] = all_zero ? standard_palette[i] : Rgb{colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]};
  }
  page.has_palette256 = false;
}

// A page's extent runs from its offset to the next greater offset in the
// DCX directory (compared as unsigned, as the directory stores them), or to
// the end of the file, and never past it. Its last 769 bytes are the
// 256-colour palette when the first of them is 0x0C and the extent holds
// the header as well. The palette is read where it lies, so the file
// position stays at the image data; a read error fails like a header read.
int PcxReader::read_palette256(std::int32_t offset, Page& page) {
  const std::int64_t size = platform::file_size(fd_);
  if (size < 0) return -1;
  const std::uint32_t start = static_cast<std::uint32_t>(offset);
  std::int64_t end = size;
  for (int i = 0; i < npages(); ++i) {
    const std::uint32_t next = static_cast<std::uint32_t>(pageofs(i));
    if (next > start && next < end) end = next;
  }
  if (end - start < 128 + palette256_bytes) return 0;
  unsigned char bytes[palette256_bytes];
  const long got = platform::read_full_at(fd_, bytes, sizeof bytes, end - palette256_bytes);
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
int PcxReader::read_directory() {
  const long got = platform::read_full_at(fd_, hdrbuf_, sizeof hdrbuf_, 0);
  if (got < 0) return -1;
  pos_ = got;
  npages_ = 0;
  while (npages_ < 63) {
    std::uint32_t ofs = le32(hdrbuf_ + 4 + 4 * npages_);
    if (ofs == 0) break;
    pageofs_[npages_++] = static_cast<std::int32_t>(ofs);
  }
  if (npages_ == 0) return -1;
  return npages_ < 63 ? npages_ : read_long_directory();
}

// A directory of 63 offsets with no 0 goes on in the slots after the first
// 256 bytes, up to 1023 offsets. Pages follow the directory, so a slot that
// reaches the lowest page offset seen so far is page data, not an offset:
// a directory of exactly 63 offsets with its first page at byte 256 ends
// there. Bytes past the end of the file read as zeros.
int PcxReader::read_long_directory() {
  unsigned char rest[4 * (max_pages + 1) - sizeof hdrbuf_] = {};
  if (platform::read_full_at(fd_, rest, sizeof rest, pos_) < 0) return -1;
  std::uint32_t lowest = UINT32_MAX;
  for (int i = 0; i < npages_; ++i) lowest = std::min(lowest, static_cast<std::uint32_t>(pageofs_[i]));
  while (npages_ < max_pages) {
    const std::uint32_t slot = 4 + 4 * static_cast<std::uint32_t>(npages_);
    if (slot + 4 > lowest) break;
    const std::uint32_t ofs = le32(rest + slot - sizeof hdrbuf_);
    if (ofs == 0) break;
    pageofs_[npages_++] = static_cast<std::int32_t>(ofs);
    lowest = std::min(lowest, ofs);
  }
  return npages_;
}

// The next image byte, or -1 when the input is exhausted or a read failed.
int PcxReader::get_byte() {
  if (--incnt_ >= 0) return *inptr_++;
  long got = platform::read_some_at(fd_, inbuf_, sizeof inbuf_, pos_);
  if (got > 0) pos_ += got;
  inptr_ = inbuf_;
  incnt_ = got < 0 ? -1 : static_cast<int>(got);
  if (got < 0) read_error_ = errno;
  if (got <= 0) return -1;
  --incnt_;
  return *inptr_++;
}

// A byte with both top bits set introduces a run: its low six bits are the
// count and the next byte, whatever its value, is the byte repeated. Any
// other byte stands for itself once.
int PcxReader::read_run() {
  runbyte_ = static_cast<std::int16_t>(get_byte());
  if (runbyte_ < 0) return 0;
  if (runbyte_ >= 0xC0) {
    runcnt_ = static_cast<std::int16_t>(runbyte_ & 0x3F);
    runbyte_ = static_cast<std::int16_t>(get_byte());
    if (runbyte_ < 0) return 0;
  } else {
    runcnt_ = 1;
  }
  return 1;
}

// Decodes the runs held whole in the input buffer into `out` and returns
// the end of the bytes decoded.
unsigned char* PcxReader::decode_buffered(unsigned char* out) {
  const unsigned char* const end = inptr_ + std::max(incnt_, 0);
  out = decode_(inptr_, end, out, &inptr_);
  incnt_ = static_cast<int>(end - inptr_);
  return out;
}

int PcxReader::read_image(const unsigned char** bytes) {
  unsigned char* const start = imgbuf_.get();
  unsigned char* out = decode_buffered(start);
  while (out == start) {  // no whole run in the buffer: read_run refills it
    if (read_run() == 0) return 0;
    out = decode_buffered(put_copies(out, static_cast<unsigned char>(runbyte_), runcnt_));
  }
  *bytes = start;
  return static_cast<int>(out - start);
}

void PcxReader::start_data(std::int64_t position) {
  pos_ = position;
  read_error_ = 0;
  empty_inbuf();
}

void PcxReader::empty_inbuf() {
  incnt_ = 0;
  inptr_ = inbuf_;
}
