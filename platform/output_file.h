// SPDX-License-Identifier: MIT
// Output files written whole: a file is written under a hidden temporary
// name in the folder of its final name and renamed over that name only once
// it is complete, so that a file under a final name is always a whole one or
// the one that was there before. Run-length files have no end mark: a cut
// one would pass for a shorter page.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform {

// The setting of one run's output files, for as long as the run lasts (one
// at a time in a process), with room for `temporaries` temporary files at
// once: one more is refused with EMFILE. It reads the effective user and
// group once, at the start. It installs handlers for
// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGXFSZ that remove every
// temporary file of the run and then end the program as the signal would; a
// signal that is ignored at the start stays ignored. It puts the previous
// handlers back when it ends.
class OutputSession {
 public:
  explicit OutputSession(int temporaries = 1);
  ~OutputSession();
  OutputSession(const OutputSession&) = delete;
  OutputSession& operator=(const OutputSession&) = delete;

 private:
  friend class OutputFile;
  static constexpr int nsignals = 6;
  uid_t uid_;
  gid_t gid_;
  sigset_t signals_;  // the six, blocked while the table of names changes
  struct sigaction previous_[nsignals] = {};
  bool installed_[nsignals] = {};
  int nslots_;  // the room of the table of temporary names the handlers reach
};

// One output file. find() looks at the name and decides how the file is to
// be written, open() makes it, and after its last write and its close have
// succeeded, commit() puts it in place; discard() (or the destructor) drops
// a file that failed. The decisions, for the final name with symbolic links
// followed to their final target:
//   - none there (a dangling link included): a new file, made as
//     open(O_CREAT, 0666) makes one (the umask, or the folder's default ACL);
//   - a regular file: replaced, keeping its permission bits and access ACL
//     (and its owner and group where the process may set them); refused
//     when the process may not write it (access(W_OK) fails) and, with
//     EPERM, when it is append-only or immutable; written in place when its folder
//     takes no temporary file from this process (read-only, or sticky and
//     someone else's), since the file itself may still be written;
//   - anything else (a FIFO, a device) is written in place;
//   - a folder is refused with EISDIR, a loop of links with ELOOP;
//   - a new or regular file in an append-only or immutable folder is
//     refused with EPERM.
class OutputFile {
 public:
  explicit OutputFile(const OutputSession& session) : session_(session) {}
  ~OutputFile() { discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Looks at the POSIX path `path` and decides how it is to be written;
  // nothing is made. A refusal is reported by open().
  void find(const std::string& path);

  // True when the file found exists and is the very file open as `fd`.
  bool is_open_as(int fd) const;

  // Reads the first bytes, up to `n`, of the regular file found (links
  // followed), so that what is there can be told before it is replaced:
  // the count read, 0 when no regular file is there, or -1 with errno when
  // it cannot be read. A FIFO or a device is not opened.
  long read_start(void* data, std::size_t n) const;

  // Opens the file found for writing: the temporary file (in the folder of
  // the final target), or the file itself when it is written in place. The
  // descriptor is the caller's to close. -1 with errno on failure.
  int open();
  int open(const std::string& path) {
    find(path);
    return open();
  }

  // Renames the temporary file over the final name: 0, or -1 with errno, the
  // temporary file then removed. Nothing to do for a file written in place.
  int commit();

  // Removes the temporary file, if there is one; errno is kept.
  void discard();

  bool in_place() const { return way_ == Way::in_place; }

 private:
  enum class Way { refuse, create, replace, in_place };

  void refuse_locked_folder();
  int open_in_place();
  int make_temporary(mode_t mode);
  int take_old_access(int fd) const;
  int copy_access_acl(int fd) const;

  const OutputSession& session_;
  std::string path_;    // as given: what is opened in place
  std::string target_;  // the file created or replaced, links followed
  struct stat found_ = {};  // of target_, when it exists
  bool exists_ = false;
  Way way_ = Way::refuse;
  int error_ = 0;  // errno of a refusal
  int slot_ = -1;  // the temporary file's entry in the table of names
};

}  // namespace platform
