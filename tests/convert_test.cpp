// SPDX-License-Identifier: MIT
// convert_page between explicit endpoints, in memory: how a page ends, the
// error number it ends with, and what the sink and the progress are told.
#include <cerrno>
#include <cstring>
#include <new>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert_page.h"
#include "gtest/gtest.h"
#include "input/header_reader.h"
#include "tests/harness.h"

namespace {

// Memory whose reads fail with EIO from byte `fail_from` on, and whose read
// number `fail_read` (the header's is 0) fails whatever it reads.
class FailingSource final : public ByteSource {
 public:
  FailingSource(const Bytes& bytes, std::int64_t fail_from, int fail_read)
      : bytes_(bytes), fail_from_(fail_from), fail_read_(fail_read) {}
  long read_at(void* data, std::size_t n, std::int64_t offset) override {
    if (reads_++ == fail_read_ || offset + static_cast<std::int64_t>(n) > fail_from_) return -EIO;
    return MemorySource(reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size()).read_at(data, n, offset);
  }
  std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }

 private:
  const Bytes& bytes_;
  std::int64_t fail_from_;
  int fail_read_;
  int reads_ = 0;
};

// What a write past a sink's room meets.
enum class Full : unsigned char { no_space, no_memory };

// Memory whose writes fail once `room` bytes are in, with ENOSPC or as a
// sink in memory does that cannot grow, and whose close fails with EIO when
// asked to.
class FailingSink final : public TrnSink {
 public:
  FailingSink(std::size_t room, Full full, bool close_fails, bool rewinds)
      : room_(room), full_(full), close_fails_(close_fails), rewinds_(rewinds) {}
  void abandon() override { abandoned = true; }
  bool rewinds() const override { return rewinds_; }
  std::string bytes;
  bool abandoned = false;
  bool closed = false;

 private:
  int write(const unsigned char* data, std::size_t n) override {
    if (bytes.size() + n > room_) {
      if (full_ == Full::no_memory) throw std::bad_alloc();
      return ENOSPC;
    }
    bytes.append(reinterpret_cast<const char*>(data), n);
    return 0;
  }
  int close() override {
    closed = true;
    return close_fails_ ? EIO : 0;
  }
  int restart() override {
    bytes.clear();
    return 0;
  }
  std::size_t room_;
  Full full_;
  bool close_fails_;
  bool rewinds_;
};

class Recorder final : public Progress {
 public:
  void started() override { text += "[started]"; }
  void show(const char* t) override { text += t; }
  std::string text;
};

Page page_of(ByteSource& source) {
  PcxHeaderReader headers(source);
  Page page;
  EXPECT_EQ(headers.probe_header(0, page), 0);
  return page;
}

// 12 lines of 320 bytes, alternating pixels: 2561 TRN bytes a line, so its
// lines fill one 16 KB block and more.
Bytes busy_page(int data_lines) {
  return pcx_header(0, 12, 320) + Bytes(static_cast<std::size_t>(data_lines) * 320, '\x55');
}

// 12 lines of no set bit: its palette guesses a set bit white, its count
// says black, so a sink that can start over is written twice.
const Bytes blank_page = pcx_header(0, 12, 320) + Bytes(13 * 320, '\0');

TEST(ConvertPage, HowAPageEnds) {
  constexpr std::size_t no_limit = 1 << 30;
  constexpr std::int64_t never = 1 << 30;
  // The fields in the order a row reads (a table's padding costs nothing).
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name;
    Bytes pcx;
    std::int64_t read_fails_from = never;
    int read_fails = -1;  // the read that fails, the header's 0
    bool rewinds = true;  // the sink can start over: else the bits are counted first
    std::size_t sink_room = no_limit;
    Full full = Full::no_space;  // what a write past the room meets
    bool close_fails = false;
    PageEnd end;
    int error = 0;
    std::optional<std::size_t> bytes_kept = std::nullopt;  // TRN bytes the sink holds
    bool started = true;
    bool finished = false;  // its last bytes written (or tried) and the sink closed
  };
  const std::size_t whole = 18 + 12 * 2561;
  const Case cases[] = {
      {.name = "every line", .pcx = busy_page(13), .end = PageEnd::complete, .bytes_kept = whole, .finished = true},
      {.name = "the data ends inside line 5", .pcx = busy_page(5), .end = PageEnd::data_ended,
       .bytes_kept = 18 + 4 * 2561, .finished = true},
      {.name = "the first read of the data fails", .pcx = busy_page(13), .read_fails_from = 200,
       .end = PageEnd::read_failed, .error = EIO},
      {.name = "a page written twice", .pcx = blank_page, .end = PageEnd::complete, .bytes_kept = 18 + 12 * 2,
       .finished = true},
      {.name = "the read of the second pass fails", .pcx = blank_page, .read_fails = 2,
       .end = PageEnd::read_failed, .error = EIO},
      {.name = "a stream: counted first", .pcx = blank_page, .rewinds = false, .end = PageEnd::complete,
       .bytes_kept = 18 + 12 * 2, .finished = true},
      {.name = "a stream: the counting pass's read fails", .pcx = blank_page, .read_fails = 1, .rewinds = false,
       .end = PageEnd::read_failed, .error = EIO, .bytes_kept = 0, .started = false},
      {.name = "a stream: the read after the count fails", .pcx = blank_page, .read_fails = 2, .rewinds = false,
       .end = PageEnd::read_failed, .error = EIO},
      {.name = "the signature cannot be written", .pcx = busy_page(13), .sink_room = 10,
       .end = PageEnd::start_failed, .error = ENOSPC, .started = false},
      {.name = "the first block cannot be written", .pcx = busy_page(13), .sink_room = 100,
       .end = PageEnd::write_failed, .error = ENOSPC},
      {.name = "the last bytes cannot be written", .pcx = busy_page(13), .sink_room = 18 + 16384,
       .end = PageEnd::write_failed, .error = ENOSPC, .finished = true},
      {.name = "the close fails", .pcx = busy_page(13), .close_fails = true, .end = PageEnd::write_failed,
       .error = EIO, .finished = true},
      {.name = "no memory for the signature", .pcx = busy_page(13), .sink_room = 10, .full = Full::no_memory,
       .end = PageEnd::no_memory, .error = ENOMEM, .started = false},
      {.name = "no memory for the first block", .pcx = busy_page(13), .sink_room = 100, .full = Full::no_memory,
       .end = PageEnd::no_memory, .error = ENOMEM},
      {.name = "no memory for the last bytes", .pcx = busy_page(13), .sink_room = 18 + 16384,
       .full = Full::no_memory, .end = PageEnd::no_memory, .error = ENOMEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingSource source(c.pcx, c.read_fails_from, c.read_fails);
    FailingSink sink(c.sink_room, c.full, c.close_fails, c.rewinds);
    Recorder progress;
    const PageResult result = convert_page(page_of(source), source, sink, progress);
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.error, c.error);
    // A page that failed is abandoned, a whole one is not.
    EXPECT_EQ(sink.abandoned, !result.whole());
    EXPECT_EQ(sink.closed, c.finished);
    if (c.bytes_kept) {
      EXPECT_EQ(sink.bytes.size(), *c.bytes_kept);
    }
    EXPECT_EQ(progress.text.starts_with("[started]"), c.started) << progress.text;
  }
}

TEST(ConvertPage, FromMemoryToMemoryAsAFileWouldBe) {
  const Bytes pcx = pcx_header(0, 2, 1) + "\xC1\xFF\x0F\xC1\xF0";
  MemorySource source(reinterpret_cast<const unsigned char*>(pcx.data()), pcx.size());
  MemorySink sink;
  Recorder progress;
  const PageResult result = convert_page(page_of(source), source, sink, progress);
  EXPECT_EQ(result.end, PageEnd::complete);
  EXPECT_TRUE(sink.finished);
  EXPECT_EQ(Bytes(sink.bytes.begin(), sink.bytes.end()), trn_sig + "\x8A" + '\0' + '\0' + "\x04\x89\xFC");
  EXPECT_EQ(progress.text, "[started]      \r");
}

// However a 1-bit page is decided (written with its palette's guess and
// again when its count turns it over, or counted first for a stream), it
// gives the same bytes: random pages of every darkness, palette, width,
// line total and length of data, each with and without --invert.
TEST(ConvertPage, EveryWayGivesTheSameBytes) {
  std::mt19937 random(29);
  const unsigned char palettes[][6] = {
      {0, 0, 0, 255, 255, 255}, {255, 255, 255, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 9, 34, 25}};
  for (int trial = 0; trial < 400; ++trial) {
    const int bplin = 1 + static_cast<int>(random() % 6), lines = static_cast<int>(random() % 30);
    Bytes pcx = pcx_header(0, static_cast<std::int16_t>(random() % 25), static_cast<std::uint16_t>(bplin));
    const auto x2 = static_cast<std::uint16_t>(8 * bplin - 1 - static_cast<int>(random() % 12));
    pcx[8] = static_cast<char>(x2 & 0xFF);
    pcx[9] = static_cast<char>(x2 >> 8);
    std::memcpy(pcx.data() + 16, palettes[random() % 4], 6);
    const unsigned dark = random() % 101;
    for (int i = 0; i < lines * bplin + static_cast<int>(random() % 3); ++i) {
      unsigned char byte = 0;
      for (int b = 0; b < 8; ++b) byte = static_cast<unsigned char>(byte << 1 | (random() % 100 < dark ? 1 : 0));
      if (byte >= 0xC0) pcx += '\xC1';
      pcx += static_cast<char>(byte);
    }
    for (bool invert : {false, true}) {
      SCOPED_TRACE("trial " + std::to_string(trial) + (invert ? ", inverted" : ""));
      MemorySource source(reinterpret_cast<const unsigned char*>(pcx.data()), pcx.size());
      Page page = page_of(source);
      page.invert = invert;
      MemorySink file, stream;
      stream.rewindable = false;
      Recorder file_progress, stream_progress;
      const PageResult a = convert_page(page, source, file, file_progress);
      const PageResult b = convert_page(page, source, stream, stream_progress);
      EXPECT_EQ(a.end, b.end);
      EXPECT_EQ(a.lines, b.lines);
      ASSERT_TRUE(file.bytes == stream.bytes);
      EXPECT_EQ(file_progress.text, stream_progress.text);
    }
  }
}

}  // namespace
