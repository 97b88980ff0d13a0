// SPDX-License-Identifier: MIT
#include "driver/page_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "input/image_kind.h"
#include "platform/platform.h"
#include "trn/format.h"

namespace {

class FileOutput final : public PageOutput {
 public:
  // `path` is the name already resolved.
  FileOutput(const platform::OutputSession& session, const std::string& path, int input_fd)
      : file_(session), sink_(file_), path_(path), input_fd_(input_fd) {
    file_.find(path);
  }
  bool is_input() const override { return file_.is_open_as(input_fd_); }
  bool is_image() const override { return image_kind_of(path_) != ImageKind::none; }
  OutputContents contents() const override {
    unsigned char head[sizeof trn_signature];
    const long got = file_.read_start(head, sizeof head);
    if (got < 0) return {.error = errno};
    return {.other = !is_trn_head(std::span<const unsigned char>(head, static_cast<std::size_t>(got)))};
  }
  bool in_place() const override { return file_.in_place(); }
  int open() override { return sink_.open(); }
  TrnSink& sink() override { return sink_; }
  int commit() override { return file_.commit() < 0 ? errno : 0; }

 private:
  platform::OutputFile file_;
  OutputFileSink sink_;
  std::string path_;  // the POSIX path of the name
  int input_fd_;
};

// Standard output, written as it comes: a stream has no whole-file
// guarantee and nothing to rename.
class StandardOutput final : public PageOutput {
 public:
  StandardOutput(int input_fd, bool closed) : input_fd_(input_fd), closed_(closed) {}
  // Only a regular file can be the input's own bytes overwritten (a
  // terminal can be both standard input and output).
  bool is_input() const override {
    struct stat out {}, in {};
    return !closed_ && fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && fstat(input_fd_, &in) == 0 &&
           out.st_dev == in.st_dev && out.st_ino == in.st_ino;
  }
  bool is_image() const override { return false; }  // no name to find a file by
  OutputContents contents() const override { return {}; }
  bool in_place() const override { return true; }
  // A standard output that was closed fails as a descriptor that is not open.
  int open() override { return closed_ ? EBADF : 0; }
  TrnSink& sink() override { return sink_; }
  int commit() override { return 0; }

 private:
  int input_fd_;
  bool closed_;
  DescriptorSink sink_{STDOUT_FILENO, false};
};

class MemoryOutput final : public PageOutput {
 public:
  MemoryOutput(std::map<std::string, std::vector<unsigned char>>& pages, std::string name)
      : pages_(pages), name_(std::move(name)) {}
  bool is_input() const override { return false; }
  bool is_image() const override { return false; }
  OutputContents contents() const override { return {}; }
  bool in_place() const override { return false; }
  int open() override { return 0; }
  TrnSink& sink() override { return sink_; }
  int commit() override {
    pages_[name_] = std::move(sink_.bytes);
    return 0;
  }

 private:
  std::map<std::string, std::vector<unsigned char>>& pages_;
  std::string name_;
  MemorySink sink_;
};

}  // namespace

std::unique_ptr<PageOutput> FileOutputs::find(const std::string& dosname) {
  return std::make_unique<FileOutput>(session_, names_.resolve(dosname), input_fd_);
}

std::unique_ptr<PageOutput> FileOutputs::standard_output() {
  return std::make_unique<StandardOutput>(input_fd_, stdout_closed_);
}

std::unique_ptr<PageOutput> MemoryOutputs::find(const std::string& dosname) {
  return std::make_unique<MemoryOutput>(pages, dosname);
}
