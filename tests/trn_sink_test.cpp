// SPDX-License-Identifier: MIT
// The sinks' blocks: lines encoded into the block itself leave in blocks
// of 16384 bytes whatever their lengths, the last bytes in one write of
// their own; and a large output file, its blocks reserved ahead of its
// writes, keeps none past its last byte.
#include "output/trn_sink.h"

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/output_file.h"
#include "tests/harness.h"

namespace {

// Memory that keeps each write's size.
class RecordingSink final : public TrnSink {
 public:
  void abandon() override {}
  std::string bytes;
  std::vector<std::size_t> writes;

 private:
  int write(const unsigned char* data, std::size_t n) override {
    bytes.append(reinterpret_cast<const char*>(data), n);
    writes.push_back(n);
    return 0;
  }
  int close() override { return 0; }
};

// Lines of the given lengths, of random bytes, through line_room and
// take_line, then finish: the bytes, in order.
std::string send_lines(TrnSink& sink, const std::vector<int>& lengths, unsigned seed) {
  std::mt19937 rng(seed);
  std::string sent;
  for (const int n : lengths) {
    unsigned char* at = sink.line_room();
    // The whole room is the encoder's to use, past the line's own bytes.
    std::memset(at, 0xEE, encoded_line_room);
    for (int i = 0; i < n; ++i) at[i] = static_cast<unsigned char>(rng());
    sent.append(reinterpret_cast<const char*>(at), static_cast<std::size_t>(n));
    EXPECT_EQ(sink.take_line(n), 0);
  }
  EXPECT_EQ(sink.finish(), 0);
  return sent;
}

std::vector<int> repeated(int length, int count) { return std::vector<int>(static_cast<std::size_t>(count), length); }

TEST(TrnSink, LinesLeaveInWholeBlocks) {
  const struct {
    const char* name;
    std::vector<int> lengths;
  } cases[] = {
      {"no line", {}},
      {"short lines, no block filled", repeated(2, 3300)},
      {"lines that end on a block's end", repeated(4096, 8)},
      {"lines that cross a block's end", repeated(2561, 40)},
      {"the longest lines", repeated(encoded_line_room, 20)},
      {"lines ending a byte short of the block, then one past it",
       {encoded_line_room, encoded_line_room, encoded_line_room, 1023, 2, encoded_line_room, 1}},
      {"mixed", {1, encoded_line_room, 0, 3000, 4999, 2, encoded_line_room, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    const std::string sent = send_lines(sink, c.lengths, 7);
    EXPECT_EQ(sink.bytes, sent);
    const std::size_t blocks = sent.size() / outbuf_size, rest = sent.size() % outbuf_size;
    std::vector<std::size_t> expected(blocks, outbuf_size);
    if (rest > 0) expected.push_back(rest);
    EXPECT_EQ(sink.writes, expected);
  }
}

// A file's blocks as the file system counts them, in bytes.
long long allocated(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return static_cast<long long>(st.st_blocks) * 512;
}

TEST(TrnSink, ALargeFileKeepsNoBlockPastItsEnd) {
  constexpr int mb = 1 << 20;
  // Lines of 5000 bytes: 0.9 MB (no block reserved), 3.5 MB (reserved ahead
  // of the writes), and 2.5 MB started over and then written as 1.2 MB.
  const struct {
    const char* name;
    int first_lines;  // written, then dropped when the sink starts over
    int lines;
  } cases[] = {
      {"under a megabyte", 0, 9 * mb / 50000},
      {"several megabytes", 0, 35 * mb / 50000},
      {"started over", 25 * mb / 50000, 12 * mb / 50000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string path = t / "PAGE.TRN";
    platform::OutputSession session;
    platform::OutputFile file(session);
    file.find(path);
    OutputFileSink sink(file);
    ASSERT_EQ(sink.open(), 0);
    if (c.first_lines > 0) {
      for (int i = 0; i < c.first_lines; ++i) {
        std::memset(sink.line_room(), 0x55, 5000);
        ASSERT_EQ(sink.take_line(5000), 0);
      }
      ASSERT_EQ(sink.rewind(), 0);
    }
    const std::string sent = send_lines(sink, repeated(5000, c.lines), 11);
    ASSERT_EQ(file.commit(), 0);
    EXPECT_EQ(read_file(path), sent);
    // The file's own blocks and a few of the file system's for their
    // extents; a megabyte reserved and kept would be far past that.
    const long long own = (static_cast<long long>(sent.size()) + 4095) / 4096 * 4096;
    EXPECT_LE(allocated(path), own + 64 * 1024);
  }
}

}  // namespace
