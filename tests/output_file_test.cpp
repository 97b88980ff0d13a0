// SPDX-License-Identifier: MIT
// The output file facility on plain POSIX paths, as a tool other than the
// converter uses it: nothing under the final name until the commit, nothing
// at all after a discard, and many files at once, from many threads.
#include "platform/output_file.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/harness.h"

namespace {

// Writes `text` through `out` to `path` and closes it, uncommitted.
void write_through(platform::OutputFile& out, const std::string& path, const std::string& text) {
  const int fd = out.open(path);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(close(fd), 0);
}

TEST(OutputFile, TheNameShowsTheOldFileUntilTheCommit) {
  TempDir t;
  write_file(t / "page.pbm", "old");
  platform::OutputSession session;
  platform::OutputFile out(session);
  write_through(out, t / "page.pbm", "new");
  EXPECT_EQ(read_file(t / "page.pbm"), "old");
  EXPECT_EQ(out.commit(), 0);
  EXPECT_EQ(read_file(t / "page.pbm"), "new");
  EXPECT_EQ(hidden_entries(t.path()), std::vector<std::string>{});
}

TEST(OutputFile, ADiscardLeavesNothing) {
  TempDir t;
  platform::OutputSession session;
  platform::OutputFile out(session);
  write_through(out, t / "page.pbm", "new");
  EXPECT_EQ(hidden_entries(t.path()).size(), 1u);
  out.discard();
  EXPECT_FALSE(file_exists(t / "page.pbm"));
  EXPECT_EQ(hidden_entries(t.path()), std::vector<std::string>{});
}

// Pages converted side by side, each with its temporary file.
TEST(OutputFile, ThirtyTwoAtOnce) {
  TempDir t;
  platform::OutputSession session;
  std::vector<std::unique_ptr<platform::OutputFile>> files;
  for (int i = 0; i < 32; ++i) {
    files.push_back(std::make_unique<platform::OutputFile>(session));
    write_through(*files.back(), t / (std::to_string(i) + ".pbm"), std::to_string(i));
  }
  EXPECT_EQ(hidden_entries(t.path()).size(), 32u);
  for (auto& file : files) EXPECT_EQ(file->commit(), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(read_file(t / (std::to_string(i) + ".pbm")), std::to_string(i));
  EXPECT_EQ(hidden_entries(t.path()), std::vector<std::string>{});
}

TEST(OutputFile, FromEightThreads) {
  TempDir t;
  platform::OutputSession session;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&t, &session, thread] {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<platform::OutputFile>> files;
        for (int i = 0; i < 4; ++i) {
          files.push_back(std::make_unique<platform::OutputFile>(session));
          const std::string name = std::to_string(thread) + "-" + std::to_string(i) + ".pbm";
          write_through(*files.back(), t / name, name + " of round " + std::to_string(round));
        }
        for (auto& file : files) EXPECT_EQ(file->commit(), 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int thread = 0; thread < 8; ++thread) {
    for (int i = 0; i < 4; ++i) {
      const std::string name = std::to_string(thread) + "-" + std::to_string(i) + ".pbm";
      EXPECT_EQ(read_file(t / name), name + " of round 19");
    }
  }
  EXPECT_EQ(hidden_entries(t.path()), std::vector<std::string>{});
}

}  // namespace
