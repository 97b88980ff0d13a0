// SPDX-License-Identifier: MIT
// Platform layer: what DOS gave the converter, on POSIX. It owns the mapping
// of DOS file names to POSIX paths (drive prefixes dropped, "\" as "/", names
// matched without regard to case) and the file calls that never take less
// than asked (writes loop, reads retry on interruption), and the standard
// streams' messages, names in them shown so that none can drive a terminal.
// Every file call returns -1 on failure and leaves errno as the system set
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

// DOS names are not case-sensitive: they are compared and written
// upper-cased, only the letters a to z changed.
inline char upper_case(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string upper_case(std::string_view name);

// A DOS name may start with a drive, two bytes of which the second is ':'
// (its length, or 0 when it has none), and separates its folders with '\'
// or '/'.
inline std::size_t drive_length(std::string_view dosname) {
  return dosname.size() >= 2 && dosname[1] == ':' ? 2 : 0;
}
inline constexpr char dos_separators[] = "/\\";

// A DOS name as a POSIX path, its components still to be matched: the
// drive dropped, each '\' as '/'.
std::string posix_form(std::string_view dosname);

// The POSIX path a DOS name stands for. Each component is matched against its
// directory's entries: an exact match first, otherwise the first entry, in
// byte order, that equals it when both are upper-cased. A component that
// matches nothing is kept as written (so a new file is created as named).
std::string resolve_name(const std::string& dosname);

// The same match for a POSIX path: "/" alone separates its components, and
// nothing is a drive. So trn2pbm finds OUT.TRN, written for `out.trn`.
std::string resolve_path(const std::string& path);

// The same mapping for a run of many names: the exact match is still looked
// up for every name, but each folder is read at most once for the match
// without regard to case, so a name costs the same in a folder of thousands
// of files as in an empty one. A last component that matches nothing, the
// name of a file the run is about to make, is added to what was read, as
// though the folder had been read again after it was made. A file another
// program makes under another case after its folder was read is not seen,
// as it would not be had it come just after the look. Safe to share between
// threads.
class FolderIndex {
 public:
  std::string resolve(const std::string& dosname);

 private:
  // A folder as read: its entries' names, each ended by a 0, in one string
  // (no allocation per entry: a folder of 50,000 files costs the kernel's
  // read of it and little more), found from its second look on through a
  // table of places in `names` by a hash of the upper-cased name; and the
  // run's own new names, by their upper-cased name.
  struct Folder {
    std::string names;
    std::vector<std::uint32_t> table;  // open addressing: a place in names + 1, or 0 for a free slot
    std::unordered_map<std::string, std::string> added;
  };
  std::string match(const std::string& dir, const std::string& name, bool last);
  static std::string read_folder(const std::string& dir, Folder& f, const std::string& key);
  static std::string indexed_match(Folder& f, const std::string& key);
  static void build_table(Folder& f);

  std::mutex mutex_;
  std::unordered_map<std::string, Folder> folders_;  // by the path as resolved, "" for the working folder
};

// Opens an existing file, at `path` (a name already resolved), for reading.
// A directory is refused with EISDIR.
int open_input(const std::string& path);

// Writes all `n` bytes, going on after short writes; -1 on an error, and
// with EIO when a write takes no byte at all (it would never end otherwise).
long write_all(int fd, const void* data, std::size_t n);

// Reads up to `n` bytes; 0 at the end of the file, -1 on an error.
long read_some(int fd, void* data, std::size_t n);

// As read_some, but from `offset`, leaving the file position where it is:
// readers on several threads share one open file.
long read_some_at(int fd, void* data, std::size_t n, std::int64_t offset);

// Reads from `offset` until `n` bytes are in or the file ends; the count
// read, or -1.
long read_full_at(int fd, void* data, std::size_t n, std::int64_t offset);

// The loop of every full read: `read_at(data, n, offset)` gives a count, 0
// at the end, or a failure below 0, and is asked again until `n` bytes are
// in or the source ends. The count read, or the failure as read_at gave it.
template <typename ReadAt>
long read_full_with(ReadAt read_at, void* data, std::size_t n, std::int64_t offset) {
  auto* p = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    const long r = read_at(p + done, n - done, offset + static_cast<std::int64_t>(done));
    if (r < 0) return r;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<long>(done);
}

// The size of the open file, or -1.
std::int64_t file_size(int fd);

int close_file(int fd);

// Has the file system give a regular file the blocks of [offset, offset +
// length) before they are written, its size left as it is: false where it
// gives none (it cannot, or the disk or the quota is full), the writes then
// finding their blocks as they go. A file written a small block at a time
// is written with a fraction of the work: the blocks are found once, in
// one extent, instead of each being reserved as it is written.
bool reserve_blocks(int fd, std::int64_t offset, std::int64_t length);

// Gives back the blocks past `size` that reserve_blocks took and no write
// filled; the file's size and bytes stay as they are.
int trim_file(int fd, std::int64_t size);

// Empties the file open for writing as `fd` and moves it to its start, to
// be written again.
int rewind_file(int fd);

// True when `fd` can move to an offset: false for a pipe, a FIFO, a socket
// or a terminal.
bool can_seek(int fd);

// An unnamed temporary file open for reading and writing, in $TMPDIR when
// that is set and not empty, otherwise in /tmp (never the one for the other):
// O_TMPFILE where the folder's file system has it, else mkstemp and an
// unlink at once. It goes when it is closed.
int open_temporary();

// The folder open_temporary() uses: $TMPDIR when that is set and not empty,
// otherwise /tmp.
std::string temporary_folder();

// Threads share the C library's heaps rather than each taking one of its
// own (glibc's default is up to eight a processor): 64 threads with a heap
// each hold about 100 KB more apiece, while a few shared heaps cost no speed
// measured. Called before threads are started.
void share_heaps_among_threads();

// Which side of a copy failed; errno tells why.
enum class CopyFailure { none, read, write };

// Copies `from` to its end onto `to`, a block at a time.
CopyFailure copy_all(int from, int to);

// Every message to standard output goes through here: a write that fails
// (standard output was closed when the program started, the disk is full) is
// reported once, on standard error, as "standard output: reason", and the
// program goes on. SIGPIPE still ends it.
void write_standard_output(const char* text);

// Flushes standard output, reporting a failure as write_standard_output
// does: false when any write to it has failed.
bool flush_standard_output();

// Forgets a failure of standard output, for a new run in the same process.
void reset_standard_output();

// Every message to standard error goes through here, formatted as by
// printf. Standard output is flushed first, so that the two streams merged
// into one file or pipe read in the order the program wrote them.
[[gnu::format(printf, 1, 2)]] void message(const char* format, ...);

// While one lives, message() appends to `text` instead of writing to
// standard error: tarnconv-tree's jobs keep each input's messages for its
// result. One at a time in a process; the messages of other threads wait
// for it, as they would for standard error.
class MessageCapture {
 public:
  explicit MessageCapture(std::string& text);
  ~MessageCapture();
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;
};

// `name` as a message shows it: each byte from 0x01 to 0x1F and 0x7F as
// '?', so that a file named with an escape sequence, a carriage return or a
// tab cannot move the cursor, clear the screen or retitle the window of
// whoever reads the message. The file keeps its name.
std::string shown_name(std::string_view name);

// "prefix: text of err\n" (only the text and the line feed when the prefix is
// empty), the prefix, a name, as shown_name shows it.
std::string error_report(const std::string& prefix, int err);

// error_report's line on standard error, through message().
void report_error(const std::string& prefix, int err);

}  // namespace platform
