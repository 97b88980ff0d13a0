// SPDX-License-Identifier: MIT
// The TRN reader over a source that fails: the error number it returns is
// the reader's error, and an interrupted read is asked again.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "trn/format.h"
#include "trn/trn_reader.h"

namespace {

// The signature and one white line, handed out by a source whose reads
// answer `answers` in turn (a count of bytes to give, or minus an error
// number), and then the rest of the file.
struct Scripted {
  std::vector<long> answers;
  std::vector<unsigned char> file;
  std::size_t given = 0;
  std::size_t asked = 0;
  long read(unsigned char* block, std::size_t n) {
    long answer = asked < answers.size() ? answers[asked] : static_cast<long>(n);
    ++asked;
    if (answer < 0) return answer;
    const std::size_t k = std::min({n, static_cast<std::size_t>(answer), file.size() - given});
    std::memcpy(block, file.data() + given, k);
    given += k;
    return static_cast<long>(k);
  }
};

std::vector<unsigned char> one_white_line() {
  std::vector<unsigned char> file(std::begin(trn_signature), std::end(trn_signature));
  unsigned char run[2];
  unsigned char* end = put_run(run, line_pixels);
  file.insert(file.end(), run, end);
  return file;
}

TEST(TrnReader, ASourcesErrorNumberIsTheReadersError) {
  struct {
    const char* name;
    std::vector<long> answers;
    bool signature, line;
    std::string error;
  } cases[] = {
      {"the signature's read fails", {-EIO}, false, false, std::strerror(EIO)},
      {"a line's read fails", {18, -ENOSPC}, true, false, std::strerror(ENOSPC)},
      {"interrupted reads are asked again", {-EINTR, 5, -EINTR, -EINTR}, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted source{c.answers, one_white_line()};
    TrnReader reader([&source](unsigned char* block, std::size_t n) { return source.read(block, n); });
    EXPECT_EQ(reader.read_signature(), c.signature);
    unsigned char row[line_bytes];
    if (c.signature) {
      EXPECT_EQ(reader.read_line(row), c.line);
    }
    EXPECT_EQ(reader.error(), c.error);
    EXPECT_EQ(reader.lines(), c.line ? 1u : 0u);
  }
}

}  // namespace
