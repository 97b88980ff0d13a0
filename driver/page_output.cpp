// SPDX-License-Identifier: MIT
#include "driver/page_output.h"

#include <cerrno>

#include "platform/platform.h"

namespace {

class FileOutput final : public PageOutput {
 public:
  // `path` is the name already resolved.
  FileOutput(const platform::OutputSession& session, const std::string& path, int input_fd)
      : file_(session), sink_(file_), input_fd_(input_fd) {
    file_.find(path);
  }
  bool is_input() const override { return file_.is_open_as(input_fd_); }
  bool in_place() const override { return file_.in_place(); }
  int open() override { return sink_.open(); }
  TrnSink& sink() override { return sink_; }
  int commit() override { return file_.commit() < 0 ? errno : 0; }

 private:
  platform::OutputFile file_;
  OutputFileSink sink_;
  int input_fd_;
};

class MemoryOutput final : public PageOutput {
 public:
  MemoryOutput(std::map<std::string, std::vector<unsigned char>>& pages, std::string name)
      : pages_(pages), name_(std::move(name)) {}
  bool is_input() const override { return false; }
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

std::unique_ptr<PageOutput> MemoryOutputs::find(const std::string& dosname) {
  return std::make_unique<MemoryOutput>(pages, dosname);
}
