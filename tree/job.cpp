// SPDX-License-Identifier: MIT
#include "tree/job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "driver/page_output.h"
#include "driver/page_run.h"
#include "input/byte_source.h"
#include "platform/platform.h"
#include "tree/folders.h"
#include "tree/manifest.h"
#include "tree/text.h"

namespace tree {

std::string result_line(const JobResult& r) {
  return std::string(result_marker) + '\t' + escape_field(r.path) + '\t' + std::to_string(r.status) + '\t' + r.size +
         '\t' + r.mtime + '\t' + r.files + '\t' + escape_field(r.message) + '\t' + r.seconds + '\t' +
         escape_field(r.folder) + '\n';
}

bool read_result_line(std::string_view line, JobResult& r) {
  if (next_field(line) != result_marker) return false;
  r.path = unescape_field(next_field(line));
  const std::string status(next_field(line));
  if (status.empty() || status.size() > 3 || status.find_first_not_of("0123456789") != std::string::npos) return false;
  r.status = std::atoi(status.c_str());
  r.size = next_field(line);
  r.mtime = next_field(line);
  r.files = next_field(line);
  r.message = unescape_field(next_field(line));
  r.seconds = next_field(line);
  r.folder = unescape_field(next_field(line));
  return !r.folder.empty();
}

namespace {

// The TRN bytes an input may write in all, shared by its pages, which may
// be written on several threads at once.
class Budget {
 public:
  explicit Budget(std::uint64_t most) : bounded_(most > 0), left_(most) {}
  // Takes `n` bytes: false, and the budget marked exceeded, when fewer are
  // left.
  bool take(std::uint64_t n) {
    if (!bounded_) return true;
    std::uint64_t left = left_.load();
    do {
      if (n > left) {
        exceeded_.store(true);
        return false;
      }
    } while (!left_.compare_exchange_weak(left, left - n));
    return true;
  }
  void give_back(std::uint64_t n) {
    if (bounded_) left_.fetch_add(n);
  }
  bool exceeded() const { return exceeded_.load(); }

 private:
  const bool bounded_;
  std::atomic<std::uint64_t> left_;
  std::atomic<bool> exceeded_{false};
};

// A page's file in the input's fresh folder, which nobody else writes: made
// O_EXCL, never replacing anything, never renamed (the run moves the whole
// folder into place).
class FolderSink final : public TrnSink {
 public:
  FolderSink(int fd, Budget& budget) : fd_(fd), budget_(budget) {}
  void abandon() override { close(); }
  // A file of the job's own folder: a 1-bit page that its count turns over
  // is written again from the start, its first bytes given back to the
  // budget.
  bool rewinds() const override { return true; }
  std::uint64_t written = 0;

 private:
  int restart() override {
    if (platform::rewind_file(fd_) < 0) return errno;
    budget_.give_back(written);
    written = 0;
    return 0;
  }
  int write(const unsigned char* data, std::size_t n) override {
    if (!budget_.take(n)) return EFBIG;
    if (platform::write_all(fd_, data, n) < 0) return errno;
    written += n;
    return 0;
  }
  int close() override {
    if (fd_ < 0) return 0;
    const int closed = platform::close_file(fd_) < 0 ? errno : 0;
    fd_ = -1;
    return closed;
  }
  int fd_;
  Budget& budget_;
};

class FolderOutput final : public PageOutput {
 public:
  FolderOutput(int folder, std::string name, Budget& budget) : folder_(folder), name_(std::move(name)), budget_(budget) {}
  // An output dropped before its commit (a page converted ahead of one that
  // failed, or one converted again) leaves no file, and its bytes go back.
  ~FolderOutput() override {
    if (sink_ == nullptr || committed_) return;
    sink_->abandon();
    budget_.give_back(sink_->written);
    unlinkat(folder_, name_.c_str(), 0);
  }
  FolderOutput(const FolderOutput&) = delete;
  FolderOutput& operator=(const FolderOutput&) = delete;
  bool is_input() const override { return false; }
  bool is_image() const override { return false; }
  OutputContents contents() const override { return {}; }  // made with O_EXCL: never over a file
  bool in_place() const override { return false; }
  int open() override {
    const int fd = openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    sink_ = std::make_unique<FolderSink>(fd, budget_);
    return 0;
  }
  TrnSink& sink() override { return *sink_; }
  int commit() override {
    committed_ = true;
    return 0;
  }

 private:
  int folder_;
  std::string name_;
  Budget& budget_;
  std::unique_ptr<FolderSink> sink_;
  bool committed_ = false;
};

// The pages' outputs, by the last part of each page's name.
class FolderOutputs final : public PageOutputs {
 public:
  FolderOutputs(int folder, Budget& budget) : folder_(folder), budget_(budget) {}
  std::unique_ptr<PageOutput> find(const std::string& dosname) override {
    return std::make_unique<FolderOutput>(folder_, dosname.substr(dosname.rfind('/') + 1), budget_);
  }
  std::unique_ptr<PageOutput> standard_output() override { return find("-"); }

 private:
  int folder_;
  Budget& budget_;
};

// "NAME=SIZE ..." of the TRN files in `folder`, in name order.
std::string listed_files(int folder) {
  std::vector<std::string> names;
  std::string files;
  if (!folder_names(folder, names)) return files;
  for (const std::string& name : names) {
    struct stat st {};
    if (!name.ends_with(".TRN") || fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
    if (!files.empty()) files += ' ';
    files += name + '=' + std::to_string(st.st_size);
  }
  return files;
}

void empty_folder(int folder) {
  std::vector<std::string> names;
  if (!folder_names(folder, names)) return;
  for (const std::string& name : names) remove_tree(folder, name.c_str());
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return text;
}

// Where a job finds its sources and its work folder.
struct JobPlaces {
  Fd source;  // the folder the inputs' paths start from
  Fd work;    // the folder J<seq> is made in
};

bool on_this_machine() {
  const char* login = std::getenv("PARALLEL_SSHLOGIN");
  return login == nullptr || std::strcmp(login, ":") == 0;
}

// One input converted into `folder`: its result, but for the folder's name.
JobResult convert_input(const JobLine& job, int source_dir, const std::string& path, int folder) {
  JobResult r;
  r.path = path;
  const std::string name = shown(path);
  Fd in(open_beneath(source_dir, path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (!in.ok() || fstat(in.get(), &st) < 0 || !S_ISREG(st.st_mode)) {
    const bool not_regular = in.ok() || errno == link_met;
    r.status = 1;
    r.message = not_regular ? "'" + name + "': not a regular file\n" : platform::error_report("'" + name + "'", errno);
    return r;
  }
  // A copy sent to a host has a time of its own: the run then records the
  // source's as it listed it.
  if (job.mode != JobMode::transfer || on_this_machine()) {
    r.size = std::to_string(st.st_size);
    r.mtime = seconds_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  fcntl(in.get(), F_SETFL, fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  Budget budget(job.max_output);
  FileSource source(in.get());
  FolderOutputs outputs(folder, budget);
  PathParts parts{"", name + "/", "PAGE", ".TRN"};
  const PageSettings settings{.threads = job.threads, .quiet = true, .dither = job.dither};
  {
    const platform::MessageCapture capture(r.message);
    // Memory that the run needs outside its pages fails this input alone.
    try {
      r.status = exit_code(PageRun(name.c_str(), parts, settings, source, outputs).run());
    } catch (const std::bad_alloc&) {
      platform::report_error(name, ENOMEM);
      r.status = exit_code(ExitStatus::failed);
    }
  }
  if (budget.exceeded()) {
    r.status = 1;
    r.message = "'" + name + "': more than " + job.max_output_text + " of TRN files\n";
  }
  if (r.status == 0) {
    r.files = listed_files(folder);
  } else {
    empty_folder(folder);  // nothing of a failure goes back
  }
  return r;
}

// The path under SOURCE of an item: local items are that path; on hosts an
// item is SOURCE/./PATH (rsync's mark of where the part sent begins).
std::string_view item_path(const JobLine& job, std::string_view item) {
  if (job.mode == JobMode::local) return item;
  const std::size_t mark = item.find("/./");
  return mark == std::string_view::npos ? item : item.substr(mark + 3);
}


// 0, or the error reported.
int find_places(const JobLine& job, JobPlaces& places) {
  if (job.mode == JobMode::local) {
    places.source = Fd(fcntl(job.source_fd, F_DUPFD_CLOEXEC, 0));
    places.work = Fd(fcntl(job.work_fd, F_DUPFD_CLOEXEC, 0));
  } else if (job.mode == JobMode::transfer && !on_this_machine()) {
    places.source = Fd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    places.work = Fd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    const char* work = std::getenv(work_variable);
    const std::string_view first = job.items.empty() ? std::string_view() : job.items[0];
    const std::string source(first.substr(0, first.find("/./")));
    places.source = Fd(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (work != nullptr) places.work = Fd(open(work, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (places.source.ok() && places.work.ok()) return 0;
  const int err = errno;
  platform::message("%s: a job cannot open its folders: %s\n", program_name, std::strerror(err));
  return err;
}

}  // namespace

int run_job(const JobLine& job) {
  JobPlaces places;
  if (find_places(job, places) != 0) return 1;
  const std::string job_name = "J" + job.seq;
  if (mkdirat(places.work.get(), job_name.c_str(), 0777) < 0 && errno != EEXIST) {
    platform::report_error(std::string(program_name) + ": " + job_name, errno);
    return 1;
  }
  Fd job_folder(open_folder_beneath(places.work.get(), job_name));
  if (!job_folder.ok()) {
    platform::report_error(std::string(program_name) + ": " + job_name, errno);
    return 1;
  }
  int k = 0;
  for (const std::string& item : job.items) {
    const auto start = std::chrono::steady_clock::now();
    const std::string number = std::to_string(++k);
    JobResult r;
    Fd folder;
    if (mkdirat(job_folder.get(), number.c_str(), 0777) == 0) folder = Fd(open_folder_beneath(job_folder.get(), number));
    const std::string path(item_path(job, item));
    if (folder.ok()) {
      r = convert_input(job, places.source.get(), path, folder.get());
    } else {
      r.path = path;
      r.status = 1;
      r.message = platform::error_report("'" + shown(path) + "'", errno);
    }
    r.seconds = seconds_since(start);
    r.folder = joined(job_name, number);
    const std::string line = result_line(r);
    if (platform::write_all(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
  }
  return 0;
}

}  // namespace tree
