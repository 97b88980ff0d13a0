// SPDX-License-Identifier: MIT
// Fuzz target: a whole conversion, in memory (no file system), of the
// fuzzer's bytes as the input (PCX or DCX, as the bytes decide), on one
// thread and on four, then checks of what was written: the same on both,
// status 0 or 255, every page's lines whole, no more of them than the
// page's total, and no page for (nor after) a page whose header has no
// maker mark or whose layout is not read. A property that fails aborts, which the fuzzer reports as a crash.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "input/pcx_format.h"
#include "page/layouts.h"
#include "trn/trn_reader.h"

namespace {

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

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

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
    const bool read_some = ofs < size;
    if (read_some) std::memcpy(header, data + ofs, std::min<std::size_t>(size - ofs, pcx::header_size));
    models.push_back(model(!read_some || header[0] == pcx::maker_mark));
  }
  return models;
}

void check_page(const std::vector<unsigned char>& trn, int line_total) {
  TrnImage image = decode_trn(trn.data(), trn.size());
  require(image.error.empty(), "every line decodes to exactly 2560 pixels");
  require(image.lines <= static_cast<std::size_t>(std::max(line_total, 1)), "no more lines than the line total");
  require(image.longest_line <= 2561, "no line longer than 2561 bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quiet_standard_output();
  // Pages converted side by side leave what a run on one thread does.
  const MemoryRun alone = run_in_memory(data, size, 1);
  const MemoryRun run = run_in_memory(data, size, 4);
  require(run.status == alone.status, "the same status on one thread and on four");
  require(run.pages == alone.pages, "the same pages on one thread and on four");
  require(run.status == 0 || run.status == 255, "status 0 or 255");
  std::vector<PageModel> models = page_models(data, size);
  bool dcx = size >= 4 && le32(data) == dcx::signature_value;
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
