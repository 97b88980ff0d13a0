// SPDX-License-Identifier: MIT
// Fuzz target: a whole conversion, in memory (no file system), of the
// fuzzer's bytes as the input (PCX or DCX, as the bytes decide), on one
// thread and on two, then checks of what was written: the same on both,
// status 0 or 255, every page's lines whole, no more of them than the
// page's total, and no page for (nor after) a page whose header has no
// maker mark or whose layout is not read. A property that fails aborts, which the fuzzer reports as a crash.
//
// The work one input can ask for is bounded, as image fuzzers bound a
// picture's size, so that the fuzzer makes thousands of runs a second: the
// bytes are converted as a copy in which each page converted asks for at
// most most_lines lines, a DCX run stops at page most_pages + 1 (its offset
// made one the reader refuses), and image data that no page converted
// reaches is cut out. The reader's directory of the bytes as they came is
// checked against the one worked out here.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "input/byte_source.h"
#include "input/header_reader.h"
#include "input/pcx_format.h"
#include "page/layouts.h"
#include "trn/trn_reader.h"

namespace {

// The run beside the one on a single thread: two threads, which hold up to
// eight pages in hand (four each).
constexpr int threads = 2;
// Two blocks of dithered lines (sixteen each), a progress count (every
// tenth line) and the bit count's questions (every eighth).
constexpr int most_lines = 32;
// More pages than the two threads hold in hand, so that the schedule waits
// for room.
constexpr std::size_t most_pages = 12;
// Past 2 GB: an offset the reader refuses, as a seek to it would fail, and
// no lower than any other, so the directory's length stays as it was.
constexpr std::uint32_t refused_offset = UINT32_MAX;
// A slot that runs past the end of the bytes is the directory's last (bytes
// past the end read as zeros), and the page it lists starts too near the
// end to have image data: it is left as it is.
static_assert(4 + 4 * most_pages + 4 <= pcx::header_size);

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

// Progress counts and FROM and TO lines go to standard output: nowhere.
void quiet_standard_output() {
  static const bool done = std::freopen("/dev/null", "w", stdout) != nullptr;
  require(done, "quiet standard output");
}

std::string page_file(int page) {
  char name[16];
  std::snprintf(name, sizeof name, page == 0 ? "OUT.TRN" : "OUT%02d.TRN", page);
  return name;
}

using pcx::le16;
using pcx::le32;

bool is_dcx(const std::uint8_t* data, std::size_t size) { return size >= 4 && le32(data) == dcx::signature_value; }

// The page offsets of a DCX directory, worked out from the bytes alone: up
// to 63 in the first 256 bytes, then, while all are non-zero, up to 1023 in
// the slots that lie wholly before the lowest offset so far.
std::vector<std::uint32_t> page_offsets(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> directory(dcx::directory_bytes, 0);
  std::memcpy(directory.data(), data, std::min(size, directory.size()));
  std::vector<std::uint32_t> offsets;
  std::uint32_t lowest = UINT32_MAX;
  for (std::uint32_t slot = 4; offsets.size() < std::size_t{dcx::max_pages}; slot += 4) {
    if (offsets.size() >= std::size_t{dcx::short_directory_pages} && slot + 4 > lowest) break;
    std::uint32_t ofs = le32(directory.data() + slot);
    if (ofs == 0) break;
    offsets.push_back(ofs);
    lowest = std::min(lowest, ofs);
  }
  return offsets;
}

// What the converter makes of a page header: its line total, and whether
// it is a page that is read: a header read of no byte, or one whose byte 0
// is the maker mark 0x0A, of a layout (bits per pixel at offset 3, planes
// at 65) that is read.
struct PageModel {
  int line_total;
  bool read;
};

// Each page the converter may have written, worked out from the bytes alone:
// the header buffer keeps whatever a short read leaves, and a page's header
// is read at its directory offset.
std::vector<PageModel> page_models(const std::uint8_t* data, std::size_t size) {
  unsigned char header[dcx::short_directory_bytes] = {};
  if (size > 0) std::memcpy(header, data, std::min<std::size_t>(size, sizeof header));
  auto model = [&header](bool marked) {
    auto s16 = [&header](int at) { return static_cast<std::int16_t>(header[at] | (header[at + 1] << 8)); };
    const bool read = marked && find_layout(header[pcx::bits_per_pixel_at], header[pcx::nplanes_at]) != nullptr;
    return PageModel{static_cast<int>(static_cast<std::int16_t>(s16(pcx::y2_at) - s16(pcx::y1_at))), read};
  };
  if (std::memcmp(header, dcx::signature, sizeof dcx::signature) != 0) {
    return {model(size == 0 || header[0] == pcx::maker_mark)};
  }
  std::vector<PageModel> models;
  for (std::uint32_t ofs : page_offsets(data, size)) {
    if (ofs > INT32_MAX) {  // refused unread, the header buffer as it was
      models.push_back({0, false});
      continue;
    }
    const bool read_some = ofs < size;
    if (read_some) std::memcpy(header, data + ofs, std::min<std::size_t>(size - ofs, pcx::header_size));
    models.push_back(model(!read_some || header[0] == pcx::maker_mark));
  }
  return models;
}

// Where the converter reads page headers: at 0, or at each DCX page offset.
std::vector<std::uint32_t> header_offsets(const std::vector<std::uint8_t>& bytes) {
  if (!is_dcx(bytes.data(), bytes.size())) return {0};
  return page_offsets(bytes.data(), bytes.size());
}

// One pass of the bound over `bytes`: whether it changed them. A header
// written over the directory, or over another header, changes what the
// next pass finds. A page whose header is not all there has no image data
// (its data starts at the end of the bytes), so its total costs nothing.
bool bound_once(std::vector<std::uint8_t>& bytes) {
  const std::size_t size = bytes.size();
  const std::vector<std::uint32_t> headers = header_offsets(bytes);
  if (is_dcx(bytes.data(), size)) {
    const std::size_t slot = 4 + 4 * most_pages;
    if (headers.size() > most_pages && headers[most_pages] != refused_offset && slot + 4 <= size) {
      for (std::size_t i = 0; i < 4; ++i) bytes[slot + i] = static_cast<std::uint8_t>(refused_offset >> (8 * i));
      return true;
    }
  }
  bool changed = false;
  for (std::size_t page = 0; page < std::min(headers.size(), most_pages); ++page) {
    const std::uint32_t ofs = headers[page];
    if (ofs > size || size - ofs < pcx::header_size) continue;
    unsigned char* const header = bytes.data() + ofs;
    const std::uint16_t y1 = le16(header + pcx::y1_at);
    if (static_cast<std::int16_t>(le16(header + pcx::y2_at) - y1) <= most_lines) continue;
    const auto y2 = static_cast<std::uint16_t>(y1 + most_lines);
    header[pcx::y2_at] = static_cast<std::uint8_t>(y2 & 0xFF);
    header[pcx::y2_at + 1] = static_cast<std::uint8_t>(y2 >> 8);
    changed = true;
  }
  return changed;
}

// Where the image data of the page whose header is at `ofs` has given two
// scan lines more than its line total (a scan line taken as bplin bytes of
// each plane, a page of 0 planes as of one, and one byte at least), or the
// end of the bytes.
std::size_t end_of_use(const std::vector<std::uint8_t>& bytes, std::uint32_t ofs) {
  const std::size_t size = bytes.size();
  if (ofs > size || size - ofs < pcx::header_size) return size;
  const unsigned char* const header = bytes.data() + ofs;
  const auto lines = std::max<std::int64_t>(static_cast<std::int16_t>(le16(header + pcx::y2_at) - le16(header + pcx::y1_at)), 1);
  const std::uint64_t line = std::uint64_t{le16(header + pcx::bplin_at)} * std::max<std::uint8_t>(header[pcx::nplanes_at], 1);
  const std::uint64_t need = (static_cast<std::uint64_t>(lines) + 2) * std::max<std::uint64_t>(line, 1);
  std::size_t at = ofs + pcx::header_size;
  if (header[pcx::encoding_at] == 0) return static_cast<std::size_t>(std::min<std::uint64_t>(size, at + need));
  for (std::uint64_t decoded = 0; at < size && decoded < need;) {
    const unsigned char byte = bytes[at++];
    if (byte < 0xC0) {
      ++decoded;
    } else if (at < size) {  // a count, and the byte it repeats
      decoded += byte & 0x3Fu;
      ++at;
    }
  }
  return at;
}

// Image data that no page converted reaches is cut out, which spares the
// block that holds it its decoding. Every header and the whole of a DCX
// directory stay, and the last 769 bytes (a 256-colour palette, perhaps)
// stay the last, so that each page's extent ends as it did.
void cut_unused(std::vector<std::uint8_t>& bytes) {
  const std::size_t size = bytes.size();
  const std::vector<std::uint32_t> headers = header_offsets(bytes);
  std::size_t keep = is_dcx(bytes.data(), size) ? dcx::directory_bytes : pcx::header_size;
  for (std::size_t page = 0; page < headers.size(); ++page) {
    if (headers[page] < size) keep = std::max<std::size_t>(keep, headers[page] + pcx::header_size);
    if (page < most_pages) keep = std::max(keep, end_of_use(bytes, headers[page]));
  }
  constexpr std::size_t tail = 769;
  if (keep + tail >= size) return;
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(keep), bytes.end() - tail);
}

// The bytes to convert: a copy, bounded. Rewrites that keep undoing each
// other (headers written over the slots that list them) leave no input.
std::vector<std::uint8_t> bounded(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  for (int pass = 0; pass < 16; ++pass) {
    if (!bound_once(bytes)) {
      cut_unused(bytes);
      return bytes;
    }
  }
  return {};
}

// The reader lists the pages of the directory as it came, all of them.
void check_directory(const std::uint8_t* data, std::size_t size) {
  MemorySource source(data, size);
  PcxHeaderReader reader(source);
  Page page;
  reader.probe_header(0, page);
  require(static_cast<std::size_t>(reader.npages()) == page_offsets(data, size).size(),
          "the reader lists the directory's pages");
}

void check_page(const std::vector<unsigned char>& trn, int line_total) {
  TrnImage image = decode_trn(trn.data(), trn.size());
  require(image.error.empty(), "every line decodes to exactly 2560 pixels");
  require(image.lines <= static_cast<std::size_t>(std::max(line_total, 1)), "no more lines than the line total");
  require(image.longest_line <= 2561, "no line longer than 2561 bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  quiet_standard_output();
  if (is_dcx(input, input_size)) check_directory(input, input_size);
  const std::vector<std::uint8_t> bytes = bounded(input, input_size);
  const std::uint8_t* const data = bytes.data();
  const std::size_t size = bytes.size();
  // Pages converted side by side leave what a run on one thread does.
  const MemoryRun alone = run_in_memory(data, size, 1);
  const MemoryRun run = run_in_memory(data, size, threads);
  require(run.status == alone.status, "the same status on one thread and on two");
  require(run.pages == alone.pages, "the same pages on one thread and on two");
  require(run.status == 0 || run.status == 255, "status 0 or 255");
  std::vector<PageModel> models = page_models(data, size);
  const bool dcx = is_dcx(data, size);
  const int listed = static_cast<int>(models.size());
  auto written = [&run](int page) { return run.pages.find(page_file(page)); };
  require(written(dcx ? listed + 1 : 1) == run.pages.end(), "no page beyond the pages");
  bool refused_before = false;  // a page of a layout not read stops the run
  for (int page = dcx ? 1 : 0; page <= (dcx ? listed : 0); ++page) {
    const std::size_t index = static_cast<std::size_t>(page == 0 ? 0 : page - 1);
    const auto found = written(page);
    const bool exists = found != run.pages.end();
    if (index < models.size() && !models[index].read) {
      require(!exists, "no page for a page that is not read");
      require(run.status == 255, "status 255 for a page that is not read");
      refused_before = true;
    }
    if (!exists) continue;
    require(!refused_before, "no page after a page that is not read");
    require(index < models.size(), "a page for a listed page only");
    check_page(found->second, models[index].line_total);
  }
  return 0;
}
