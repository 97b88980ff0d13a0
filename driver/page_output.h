// SPDX-License-Identifier: MIT
// Where each page's TRN file goes: a file written aside and renamed into
// place at the page's turn (a run of the program), standard output (an
// OUTPUT of "-"), or memory (the fuzz target, which converts without the
// file system).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "output/trn_sink.h"
#include "platform/output_file.h"
#include "platform/platform.h"

// What an existing output holds, as far as writing a TRN file over it goes.
struct OutputContents {
  bool other = false;  // data that is not TRN (nor nothing), never written over
  int error = 0;       // why it could not be read to tell, or 0
};

class PageOutput {
 public:
  virtual ~PageOutput() = default;
  // Whether the output is the input itself, which is never written.
  virtual bool is_input() const = 0;
  // Whether it is an existing PCX or DCX file, which is never written over.
  virtual bool is_image() const = 0;
  // What an existing regular file there holds (nothing to tell for a
  // FIFO, a device or standard output).
  virtual OutputContents contents() const = 0;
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
  // Standard output, named "-" in messages.
  virtual std::unique_ptr<PageOutput> standard_output() = 0;

 protected:
  ~PageOutputs() = default;
};

// Files, under DOS names mapped onto POSIX paths through the run's `names`
// (each folder read once for the run), or standard output (`stdout_closed`
// when it was closed as the program started); none may be the input, open
// as `input_fd`.
class FileOutputs final : public PageOutputs {
 public:
  FileOutputs(const platform::OutputSession& session, platform::FolderIndex& names, int input_fd,
              bool stdout_closed)
      : session_(session), names_(names), input_fd_(input_fd), stdout_closed_(stdout_closed) {}
  std::unique_ptr<PageOutput> find(const std::string& dosname) override;
  std::unique_ptr<PageOutput> standard_output() override;

 private:
  const platform::OutputSession& session_;
  platform::FolderIndex& names_;
  int input_fd_;
  bool stdout_closed_;
};

// Memory: each page's bytes, once committed, by its name.
class MemoryOutputs final : public PageOutputs {
 public:
  std::unique_ptr<PageOutput> find(const std::string& dosname) override;
  std::unique_ptr<PageOutput> standard_output() override { return find("-"); }
  std::map<std::string, std::vector<unsigned char>> pages;
};
