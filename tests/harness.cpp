// SPDX-License-Identifier: MIT
#include "tests/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "driver/driver.h"
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

TempDir::TempDir() {
  char name[] = "/tmp/tarnXXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A block at a time: read a character at a time, the stopped runs' ten
// megabytes of pages took seconds of each round under valgrind.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes data;
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) data.append(block, static_cast<std::size_t>(in.gcount()));
  return data;
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

std::vector<std::string> hidden_entries(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with('.')) {
      found.push_back(std::filesystem::relative(entry.path(), dir).string());
    }
  }
  return found;
}

Bytes pcx_header(std::int16_t y1, std::int16_t y2, std::uint16_t bplin) {
  Bytes h(128, '\0');
  auto put16 = [&h](int at, std::uint16_t v) {
    h[at] = static_cast<char>(v & 0xFF);
    h[at + 1] = static_cast<char>(v >> 8);
  };
  h[0] = 10;
  h[1] = 5;
  h[2] = 1;
  h[3] = 1;
  put16(6, static_cast<std::uint16_t>(y1));
  put16(8, static_cast<std::uint16_t>(std::clamp(8 * bplin - 1, 0, 65535)));
  put16(10, static_cast<std::uint16_t>(y2));
  h[16 + 3] = h[16 + 4] = h[16 + 5] = '\xFF';
  h[65] = 1;
  put16(66, bplin);
  return h;
}

bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

namespace {

// A child process that writes `data` to the descriptor `fd`, or to `path`
// opened for writing when `fd` is negative, and exits; it dies of SIGPIPE
// when the reader has gone. Whatever it needs is made before the fork.
pid_t start_writer(const char* path, int fd, int unused_fd, const Bytes& data) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, nullptr);
  if (unused_fd >= 0) close(unused_fd);
  if (fd < 0 && path != nullptr) fd = open(path, O_WRONLY);
  if (fd < 0) _exit(122);
  for (std::size_t done = 0; done < data.size();) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w < 0) _exit(123);
    done += static_cast<std::size_t>(w);
  }
  _exit(0);
}

void end_writer(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

const uid_t nobody = 65534;

// Whether a shim is preloaded into the program: the I/O shim, or another
// named by an LD_PRELOAD of `env`.
bool preloads(const ProgramOptions& options) {
  return !options.shim.empty() || std::any_of(options.env.begin(), options.env.end(), [](const std::string& var) {
           return var.starts_with("LD_PRELOAD=");
         });
}

// The program that runs for `path`: tarnconv's dynamically linked twin, built
// from the same libraries, where the installed, statically linked tarnconv
// could not be checked: it ignores LD_PRELOAD, so a shim would never be
// loaded into it, and valgrind's memcheck can neither follow its heap (its
// malloc is not replaced) nor read its C library's own start without false
// reports.
std::string program_for(const std::string& path, const ProgramOptions& options) {
  if (path == TARNCONV_BIN && (preloads(options) || under_valgrind())) return TARNCONV_DYNAMIC_BIN;
  return path;
}

// Becomes the user nobody, groups and all.
bool become_nobody() { return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0; }

// The built programs and the shim, copied into a folder of their own under
// /tmp that everyone may search: the build folder may lie under one that
// nobody cannot enter (a clone in /root, or in a folder of mode 0700).
class CopiesForNobody {
 public:
  CopiesForNobody() {
    char name[] = "/tmp/tarn-nobodyXXXXXX";
    if (mkdtemp(name) == nullptr) {
      why_not_ = "no folder could be made under /tmp for copies of the programs";
      return;
    }
    folder_ = name;
    namespace fs = std::filesystem;
    std::error_code failed;
    fs::permissions(folder_, fs::perms(0755), failed);
    for (const char* original : {TARNCONV_BIN, TARNCONV_DYNAMIC_BIN, TRN2PBM_BIN, IO_SHIM}) {
      const std::string copy = folder_ + "/" + fs::path(original).filename().string();
      if (!failed) fs::copy_file(original, copy, failed);
      if (!failed) fs::permissions(copy, fs::perms(0755), failed);
      copies_.emplace_back(original, copy);
    }
    if (failed) {
      why_not_ = "the programs could not be copied to " + folder_ + ": " + failed.message();
    } else if (!nobody_can_run(copies_.front().second.c_str())) {
      why_not_ = "the user nobody cannot run programs in " + folder_ + " (is /tmp closed to it?)";
    }
  }
  ~CopiesForNobody() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  CopiesForNobody(const CopiesForNobody&) = delete;
  CopiesForNobody& operator=(const CopiesForNobody&) = delete;

  const std::string& why_not() const { return why_not_; }
  // The copy of `path` (a built program or the shim), or `path` itself.
  std::string reachable(const std::string& path) const {
    for (const auto& [original, copy] : copies_) {
      if (original == path) return copy;
    }
    return path;
  }

 private:
  static bool nobody_can_run(const char* program) {
    pid_t pid = fork();
    if (pid == 0) _exit(become_nobody() && access(program, X_OK) == 0 ? 0 : 1);
    int wstatus = 0;
    return pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  }

  std::string folder_;
  std::string why_not_;
  std::vector<std::pair<std::string, std::string>> copies_;
};

// Made when a test first runs a program as nobody, removed at exit.
const CopiesForNobody& copies_for_nobody() {
  static const CopiesForNobody copies;
  return copies;
}

bool runs_as_nobody(const ProgramOptions& options) { return options.unprivileged && geteuid() == 0; }

const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// Everything a started program's process needs, made before the fork: the
// child, a copy of a process that may have other threads, allocates nothing
// and makes only async-signal-safe calls (setrlimit and setgroups being
// single system calls too) until it runs the program.
struct Launch {
  std::string program;
  std::vector<std::string> args;  // the program's name first
  std::vector<std::string> env;   // NAME=value
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool ignored[std::size(ending_signals)] = {};

  Launch(const std::string& path, const std::vector<std::string>& arguments, const ProgramOptions& options) {
    const bool as_nobody = runs_as_nobody(options);
    const std::string chosen = program_for(path, options);
    program = as_nobody ? copies_for_nobody().reachable(chosen) : chosen;
    args.push_back(program);
    args.insert(args.end(), arguments.begin(), arguments.end());
    for (char** var = environ; *var != nullptr; ++var) env.emplace_back(*var);
    for (const std::string& var : options.env) set_env(var);
    if (!options.shim.empty()) {
      set_env("LD_PRELOAD=" + (as_nobody ? copies_for_nobody().reachable(IO_SHIM) : std::string(IO_SHIM)));
      // The shim comes before AddressSanitizer's runtime, which it would refuse.
      set_env("ASAN_OPTIONS=verify_asan_link_order=0");
      for (const std::string& var : options.shim) set_env(var);
    }
    std::transform(args.begin(), args.end(), std::back_inserter(argv), [](std::string& a) { return a.data(); });
    argv.push_back(nullptr);
    std::transform(env.begin(), env.end(), std::back_inserter(envp), [](std::string& var) { return var.data(); });
    envp.push_back(nullptr);
    for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
      ignored[i] = std::find(options.ignored_signals.begin(), options.ignored_signals.end(), ending_signals[i]) !=
                   options.ignored_signals.end();
    }
  }

  // NAME=value in place of any NAME there was, as putenv does.
  void set_env(const std::string& var) {
    const std::string name = var.substr(0, var.find('=') + 1);
    std::erase_if(env, [&name](const std::string& v) { return v.starts_with(name); });
    env.push_back(var);
  }
};

[[noreturn]] void run_child(const Launch& launch, const std::string& cwd, const ProgramOptions& options, int out,
                            int err, int in) {
  if (out < 0) out = open("/dev/null", O_WRONLY);
  if (err < 0) err = open("/dev/null", O_WRONLY);
  if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(120);
  if (!options.stdout_path.empty()) out = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.stdin_path.empty()) in = open(options.stdin_path.c_str(), O_RDONLY);
  if (out < 0 || (!options.stdin_path.empty() && in < 0)) _exit(120);
  if (options.broken_stdout) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) _exit(122);
    close(ends[0]);
    out = ends[1];
  }
  dup2(out, 1);
  dup2(options.merge_streams ? out : err, 2);
  if (in >= 0) dup2(in, 0);
  for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
    struct sigaction action {};
    action.sa_handler = launch.ignored[i] ? SIG_IGN : SIG_DFL;
    sigaction(ending_signals[i], &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
  rlimit limit{options.file_size_limit, options.file_size_limit};
  setrlimit(RLIMIT_FSIZE, &limit);
  if (runs_as_nobody(options) && !become_nobody()) _exit(123);
  // Set as the user the program runs as: a limit on processes set before
  // the change of user would be checked against that user's processes.
  const rlimit memory{options.memory_limit, options.memory_limit};
  const rlimit processes{options.process_limit, options.process_limit};
  if (options.memory_limit != RLIM_INFINITY && setrlimit(RLIMIT_AS, &memory) != 0) _exit(124);
  if (options.process_limit != RLIM_INFINITY && setrlimit(RLIMIT_NPROC, &processes) != 0) _exit(124);
  execve(launch.program.c_str(), launch.argv.data(), launch.envp.data());
  _exit(121);
}

}  // namespace

std::string test_name(const std::string& text) {
  std::string name;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (name.ends_with('_')) name.pop_back();
  return name;
}

std::string nobody_cannot_run() {
  if (geteuid() != 0) return "";
  return copies_for_nobody().why_not();
}

WorkingFolder::WorkingFolder(const std::string& path) : home_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (home_ < 0) throw std::runtime_error("the working folder cannot be opened");
  if (chdir(path.c_str()) != 0) {
    close(home_);
    throw std::runtime_error("cannot change to " + path);
  }
}

WorkingFolder::~WorkingFolder() {
  if (fchdir(home_) != 0) std::perror("back to the working folder");
  close(home_);
}

FifoFeeder::FifoFeeder(const std::string& path, const Bytes& data) : pid_(start_writer(path.c_str(), -1, -1, data)) {}

FifoFeeder::~FifoFeeder() { end_writer(pid_); }

pid_t start_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                    const ProgramOptions& options, int out, int err, int in) {
  const Launch launch(program, args, options);
  // The signals that end a program stay blocked until the child has set
  // them as asked: one sent meanwhile then meets the disposition asked for.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : ending_signals) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  pid_t pid = fork();
  if (pid == 0) run_child(launch, cwd, options, out, err, in);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return pid;
}

int wait_program(pid_t pid, long* max_rss_kb) {
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  if (max_rss_kb != nullptr) *max_rss_kb = usage.ru_maxrss;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

namespace {

// Reads a pipe to its end on a thread of its own, so that a program that
// writes much is never held up, and no file-size limit of the program's
// cuts what it wrote.
class PipeReader {
 public:
  PipeReader() {
    if (pipe2(ends_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~PipeReader() {
    if (reader_.joinable()) reader_.join();
    if (ends_[1] >= 0) close(ends_[1]);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  int write_end() const { return ends_[1]; }
  // Once the program has started: the test's copy of the write end closed,
  // the reading begins.
  void start() {
    close(ends_[1]);
    ends_[1] = -1;
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(ends_[0], buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
      close(ends_[0]);
    });
  }
  std::string text() {
    reader_.join();
    return text_;
  }

 private:
  int ends_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const ProgramOptions& options) {
  PipeReader out;
  PipeReader err;
  int feed[2] = {-1, -1};
  pid_t writer = -1;
  if (options.stdin_pipe) {
    if (pipe2(feed, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    writer = start_writer(nullptr, feed[1], feed[0], *options.stdin_pipe);
  }
  pid_t pid = start_program(program, args, cwd, options, out.write_end(), err.write_end(), feed[0]);
  for (int fd : feed) {
    if (fd >= 0) close(fd);
  }
  out.start();
  err.start();
  RunResult r;
  r.status = wait_program(pid, &r.max_rss_kb);
  end_writer(writer);
  r.out = out.text();
  r.err = err.text();
  return r;
}

RunResult run_tarnconv_program(const std::vector<std::string>& args, const std::string& cwd,
                               const ProgramOptions& options) {
  return run_program(TARNCONV_BIN, args, cwd, options);
}

namespace {

// Points a standard stream at a file for as long as it lives.
class Redirect {
 public:
  Redirect(FILE* stream, const std::string& path) : stream_(stream) {
    std::fflush(stream_);
    saved_ = dup(fileno(stream_));
    // Appending, so that two streams sent to one file keep each other's bytes.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, fileno(stream_));
    close(fd);
  }
  ~Redirect() {
    std::fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  FILE* stream_;
  int saved_;
};

}  // namespace

RunResult run_in_process(const std::vector<std::string>& args, const std::string& cwd, int threads, bool merged) {
  TempDir capture;
  std::vector<std::string> storage{"tarnconv"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  std::transform(storage.begin(), storage.end(), std::back_inserter(argv), [](std::string& a) { return a.data(); });
  argv.push_back(nullptr);
  RunResult r;
  {
    WorkingFolder in_cwd(cwd);
    Redirect out(stdout, capture / "stdout");
    Redirect err(stderr, capture / (merged ? "stdout" : "stderr"));
    r.status = run_tarnconv(static_cast<int>(storage.size()), argv.data(), threads);
  }
  r.out = read_file(capture / "stdout");
  r.err = read_file(capture / "stderr");
  return r;
}

Bytes le32(std::uint32_t v) {
  Bytes b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

Bytes make_dcx(const std::vector<Bytes>& pages, std::size_t slots) {
  Bytes dir = le32(987654321);
  std::size_t offset = 4 + 4 * slots;
  for (const Bytes& page : pages) {
    dir += le32(static_cast<std::uint32_t>(offset));
    offset += page.size();
  }
  dir.resize(4 + 4 * slots, '\0');
  for (const Bytes& page : pages) dir += page;
  return dir;
}
