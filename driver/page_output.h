// SPDX-License-Identifier: MIT
// Where each page's TRN file goes: a file written aside and renamed into
// place at the page's turn (a run of the program), or memory (the fuzz
// target, which converts without the file system).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "output/trn_sink.h"
#include "platform/output_file.h"
#include "platform/platform.h"

class PageOutput {
 public:
  virtual ~PageOutput() = default;
  // Whether the output is the input itself, which is never written.
  virtual bool is_input() const = 0;
  // Whether it is written in place (a FIFO, a device): only in its turn.
  virtual bool in_place() const = 0;
  // Makes the output, and the sink its bytes go to: 0, or the error number.
  virtual int open() = 0;
  virtual TrnSink& sink() = 0;
  // Puts the whole page in place under its name: 0, or the error number.
  virtual int commit() = 0;
};

class PageOutputs {
 public:
  // The output named `dosname` looked at (nothing made yet).
  virtual std::unique_ptr<PageOutput> find(const std::string& dosname) = 0;

 protected:
  ~PageOutputs() = default;
};

// Files, under DOS names mapped onto POSIX paths through the run's `names`
// (each folder read once for the run); none may be the input, open as
// `input_fd`.
class FileOutputs final : public PageOutputs {
 public:
  FileOutputs(const platform::OutputSession& session, platform::FolderIndex& names, int input_fd)
      : session_(session), names_(names), input_fd_(input_fd) {}
  std::unique_ptr<PageOutput> find(const std::string& dosname) override;

 private:
  const platform::OutputSession& session_;
  platform::FolderIndex& names_;
  int input_fd_;
};

// Memory: each page's bytes, once committed, by its name.
class MemoryOutputs final : public PageOutputs {
 public:
  std::unique_ptr<PageOutput> find(const std::string& dosname) override;
  std::map<std::string, std::vector<unsigned char>> pages;
};
