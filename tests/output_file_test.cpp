// SPDX-License-Identifier: MIT
// The output file facility on plain POSIX paths, as a tool other than the
// converter uses it: nothing under the final name until the commit, nothing
// at all after a discard, many files at once, from many threads, and the
// first bytes of the file found, read before it is replaced.
#include "platform/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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

// Pages converted side by side, each with its temporary file: as many at
// once as the session has room for (64 threads with 4 pages in hand takes
// 256), and one more refused, not lost.
TEST(OutputFile, AsManyAtOnceAsTheRoomAskedFor) {
  for (const int room : {1, 32, 256}) {
    SCOPED_TRACE(std::to_string(room) + " at once");
    TempDir t;
    platform::OutputSession session(room);
    std::vector<std::unique_ptr<platform::OutputFile>> files;
    for (int i = 0; i < room; ++i) {
      files.push_back(std::make_unique<platform::OutputFile>(session));
      write_through(*files.back(), t / (std::to_string(i) + ".pbm"), std::to_string(i));
    }
    EXPECT_EQ(hidden_entries(t.path()).size(), static_cast<std::size_t>(room));
    platform::OutputFile one_more(session);
    errno = 0;
    EXPECT_LT(one_more.open(t / "more.pbm"), 0);
    EXPECT_EQ(errno, EMFILE);
    for (auto& file : files) EXPECT_EQ(file->commit(), 0);
    for (int i = 0; i < room; ++i) EXPECT_EQ(read_file(t / (std::to_string(i) + ".pbm")), std::to_string(i));
    EXPECT_EQ(hidden_entries(t.path()), std::vector<std::string>{});
  }
}

TEST(OutputFile, FromEightThreads) {
  TempDir t;
  platform::OutputSession session(32);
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

// What read_start reads of the file at `name` in `t`, or "error N".
std::string start_of(const TempDir& t, const std::string& name, std::size_t n = 8) {
  platform::OutputSession session;
  platform::OutputFile out(session);
  out.find(t / name);
  char head[64] = {};
  const long got = out.read_start(head, n);
  if (got < 0) return "error " + std::to_string(errno);
  return std::string(head, static_cast<std::size_t>(got));
}

// The file that would be replaced, links followed; nothing of a FIFO, a
// folder or a name where nothing is.
TEST(OutputFile, ReadsTheStartOfTheFileFound) {
  TempDir t;
  write_file(t / "page.trn", "Tarn Image File and more");
  write_file(t / "short", "abc");
  std::filesystem::create_directory(t / "sub");
  std::filesystem::create_symlink("../page.trn", t / "sub/link");
  std::filesystem::create_symlink("sub/link", t / "link_to_link");
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(start_of(t, "page.trn"), "Tarn Ima");
  EXPECT_EQ(start_of(t, "short"), "abc");
  EXPECT_EQ(start_of(t, "link_to_link"), "Tarn Ima");
  EXPECT_EQ(start_of(t, "fifo"), "");
  EXPECT_EQ(start_of(t, "sub"), "");
  EXPECT_EQ(start_of(t, "missing"), "");
  EXPECT_EQ(read_file(t / "page.trn"), "Tarn Image File and more");
  EXPECT_EQ(hidden_entries(t.path()), std::vector<std::string>{});
}

// Root reads any file: the case needs another user.
TEST(OutputFile, AFileThatCannotBeReadIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file of any mode";
  TempDir t;
  write_file(t / "page.trn", "Tarn Image File");
  ASSERT_EQ(chmod((t / "page.trn").c_str(), 0200), 0);
  EXPECT_EQ(start_of(t, "page.trn"), "error " + std::to_string(EACCES));
}

}  // namespace
