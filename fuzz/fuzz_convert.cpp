// SPDX-License-Identifier: MIT
// Fuzz target: a whole conversion, in-process, of the fuzzer's bytes as the
// input file (PCX or DCX, as the bytes decide), then checks of what was
// written: status 0 or 255, every file's lines whole, no more of them than
// the page's total, and no file for (nor after) a page whose layout is not
// read. A property that fails aborts, which the fuzzer reports as a crash.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "page/layouts.h"
#include "tools/trn.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

// A folder of its own, made current once: the input is IN.PCX and the
// outputs OUT.TRN or OUT01.TRN to OUT1023.TRN.
void enter_work_folder() {
  static bool done = false;
  if (done) return;
  char name[] = "/tmp/tarnfuzzXXXXXX";
  require(mkdtemp(name) != nullptr && chdir(name) == 0, "work folder");
  require(std::freopen("/dev/null", "w", stdout) != nullptr, "quiet standard output");
  done = true;
}

std::string page_file(int page) {
  char name[16];
  std::snprintf(name, sizeof name, page == 0 ? "OUT.TRN" : "OUT%02d.TRN", page);
  return name;
}

std::vector<unsigned char> slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The page offsets of a DCX directory, worked out from the bytes alone: up
// to 63 in the first 256 bytes, then, while all are non-zero, up to 1023 in
// the slots that lie wholly before the lowest offset so far.
std::vector<std::uint32_t> page_offsets(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> directory(4096, 0);
  std::memcpy(directory.data(), data, std::min(size, directory.size()));
  std::vector<std::uint32_t> offsets;
  std::uint32_t lowest = UINT32_MAX;
  for (std::uint32_t slot = 4; offsets.size() < 1023; slot += 4) {
    if (offsets.size() >= 63 && slot + 4 > lowest) break;
    std::uint32_t ofs = le32(directory.data() + slot);
    if (ofs == 0) break;
    offsets.push_back(ofs);
    lowest = std::min(lowest, ofs);
  }
  return offsets;
}

// What the converter makes of a page header: its line total, and whether
// its layout (bits per pixel at offset 3, planes at 65) is one that is read.
struct PageModel {
  int line_total;
  bool read;
};

// Each page the converter may have written, worked out from the bytes alone:
// the header buffer keeps whatever a short read leaves, and a page's header
// is read at its directory offset.
std::vector<PageModel> page_models(const std::uint8_t* data, std::size_t size) {
  unsigned char header[256] = {};
  if (size > 0) std::memcpy(header, data, std::min<std::size_t>(size, sizeof header));
  auto model = [&header] {
    auto s16 = [&header](int at) { return static_cast<std::int16_t>(header[at] | (header[at + 1] << 8)); };
    const bool read = find_layout(header[3], header[65]) != nullptr;
    return PageModel{static_cast<int>(static_cast<std::int16_t>(s16(10) - s16(6))), read};
  };
  static const unsigned char dcx[4] = {0xB1, 0x68, 0xDE, 0x3A};
  if (std::memcmp(header, dcx, 4) != 0) return {model()};
  std::vector<PageModel> models;
  for (std::uint32_t ofs : page_offsets(data, size)) {
    if (ofs < size) std::memcpy(header, data + ofs, std::min<std::size_t>(size - ofs, 128));
    models.push_back(model());
  }
  return models;
}

// Temporary output files have names that start with a dot; the work folder
// has no other such entry.
bool no_temporary_file() {
  const std::filesystem::directory_iterator entries(".");
  return std::none_of(begin(entries), end(entries),
                      [](const auto& entry) { return entry.path().filename().string().starts_with('.'); });
}

void check_page(const std::string& name, int line_total) {
  std::vector<unsigned char> trn = slurp(name);
  TrnImage image = decode_trn(trn.data(), trn.size());
  require(image.error.empty(), "every line decodes to exactly 2560 pixels");
  require(image.lines <= static_cast<std::size_t>(std::max(line_total, 1)), "no more lines than the line total");
  require(image.longest_line <= 2561, "no line longer than 2561 bytes");
}

// The outputs in the work folder, by name, and empties it of them.
std::map<std::string, std::vector<unsigned char>> take_outputs() {
  std::map<std::string, std::vector<unsigned char>> outputs;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name == "IN.PCX") continue;
    outputs[name] = slurp(name);
    std::filesystem::remove(entry.path());
  }
  return outputs;
}

// Converts the input with `threads` threads: the status.
int convert(int threads) {
  char prog[] = "tarnconv", in[] = "IN.PCX", out[] = "OUT";
  char* argv[] = {prog, in, out, nullptr};
  return run_tarnconv(3, argv, threads);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  enter_work_folder();
  for (const auto& entry : std::filesystem::directory_iterator(".")) std::filesystem::remove(entry.path());
  {
    std::ofstream("IN.PCX", std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                     static_cast<std::streamsize>(size));
  }
  // Pages converted side by side leave what a run on one thread does.
  const int alone = convert(1);
  const auto outputs_alone = take_outputs();
  int status = convert(4);
  require(status == alone, "the same status on one thread and on four");
  const auto outputs = take_outputs();
  require(outputs == outputs_alone, "the same files on one thread and on four");
  for (const auto& [name, bytes] : outputs) {
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  require(status == 0 || status == 255, "status 0 or 255");
  require(no_temporary_file(), "no temporary file left");
  std::vector<PageModel> models = page_models(data, size);
  bool dcx = size >= 4 && le32(data) == 987654321u;
  const int listed = static_cast<int>(models.size());
  require(access(page_file(dcx ? listed + 1 : 1).c_str(), F_OK) != 0, "no file beyond the pages");
  bool refused_before = false;  // a page of a layout not read stops the run
  for (int page = dcx ? 1 : 0; page <= (dcx ? listed : 0); ++page) {
    std::string name = page_file(page);
    const std::size_t index = static_cast<std::size_t>(page == 0 ? 0 : page - 1);
    const bool exists = access(name.c_str(), F_OK) == 0;
    if (index < models.size() && !models[index].read) {
      require(!exists, "no file for a page of a layout that is not read");
      require(status == 255, "status 255 for a page of a layout that is not read");
      refused_before = true;
    }
    if (!exists) continue;
    require(!refused_before, "no file after a page of a layout that is not read");
    require(index < models.size(), "a file for a listed page only");
    check_page(name, models[index].line_total);
  }
  return 0;
}
