// SPDX-License-Identifier: MIT
#include "tree/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/platform.h"
#include "tree/folders.h"
#include "tree/job.h"
#include "tree/listing.h"
#include "tree/manifest.h"
#include "tree/spawn.h"
#include "tree/text.h"

namespace tree {

namespace {

constexpr char work_folder_name[] = ".tarnconv-tree";
constexpr char lock_name[] = ".lock";
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr char no_result_message[] = "no result from its job (its host or the transfer failed)";

void say(const std::string& text) {
  // Each line of a message on a line of its own, the program's name first.
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    out += std::string(program_name) + ": " + printable(rest.substr(0, newline)) + "\n";
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  platform::message("%s", out.c_str());
}

// The signals that stop the run arrive on a pipe the run's loop watches.
int signal_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char n = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t wrote = write(signal_pipe[1], &n, 1);
  errno = saved;
}

// A run's own work folder name: unique among runs, on every host.
std::string new_run_name() {
  unsigned char random[8] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto t = static_cast<unsigned long long>(time(nullptr));
    std::memcpy(random, &t, sizeof random);
  }
  char name[64];
  std::snprintf(name, sizeof name, "run-%d-", static_cast<int>(getpid()));
  std::string text = name;
  for (const unsigned char b : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    text += hex;
  }
  return text;
}

std::string real_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string text = resolved;
  std::free(resolved);
  return text;
}


class TreeRun {
 public:
  explicit TreeRun(const TreeLine& line) : line_(line) {}
  ~TreeRun();
  int run();

 private:
  int open_folders();
  int hold_lock();
  int open_work_folder();
  int check_tools();
  int check_hosts();
  void choose_inputs();
  bool converted(const Input& input) const;
  int run_jobs();
  std::vector<std::string> parallel_argv() const;
  void feed(int in) const;
  void read_results(int out, pid_t parallel);
  void take_line(std::string_view line);
  void place(const Input& input, JobResult& r);
  void remove_old_folder(const std::string& path);
  void record(const Input& input, const JobResult& r);
  void stop(pid_t parallel, int sig);
  void install_handlers();
  void restore_handlers();
  void record_missing();
  std::string remote_work() const { return std::string(".tarnconv-tree-work/") + run_name_; }
  void sweep_hosts();

  const TreeLine& line_;
  std::string parallel_;  // the program's path
  Fd self_;               // this program, the local jobs' command
  Fd source_, dest_, lock_, tree_, run_;
  std::string source_path_, dest_path_, run_name_, run_path_;
  dev_t dest_dev_ = 0;
  ino_t dest_ino_ = 0;
  Manifest manifest_;
  std::unordered_map<std::string, Recorded> latest_;
  Held held_;
  SourceListing listing_;
  std::vector<const Input*> todo_;
  std::unordered_map<std::string, const Input*> pending_;  // by path: given to parallel, no result yet
  int failures_ = 0;
  int removed_ = 0;  // earlier folders moved aside to be removed
  int stopped_by_ = 0;
  bool manifest_failed_ = false;
  bool stopping_ = false;
  struct sigaction previous_[3] = {};
  bool installed_[3] = {};
};

TreeRun::~TreeRun() {
  if (run_.ok()) remove_tree(tree_.get(), run_name_.c_str());
  restore_handlers();
}

int TreeRun::check_tools() {
  parallel_ = find_on_path("parallel");
  if (parallel_.empty()) {
    say("GNU parallel is missing (Debian's package parallel)");
    return 2;
  }
  // GNU parallel is a Perl program that names itself in its own text;
  // reading it costs nothing beside starting it (a tenth of a second).
  Fd program(open(parallel_.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text(1 << 20, '\0');
  const long got = program.ok() ? platform::read_full_at(program.get(), text.data(), text.size(), 0) : -1;
  if (got <= 0 || std::string_view(text.data(), static_cast<std::size_t>(got)).find("GNU parallel") == std::string_view::npos) {
    say("the parallel on the path is not GNU parallel");
    return 2;
  }
  self_ = Fd(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  return 0;
}

int TreeRun::open_folders() {
  source_ = Fd(open(line_.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source_.ok()) {
    say("'" + shown(line_.source) + "': not a folder");
    return 2;
  }
  // DEST and its parents made as mkdir -p makes them: the user named it.
  for (std::size_t at = line_.dest.find('/', 1); at != std::string::npos; at = line_.dest.find('/', at + 1))
    mkdir(line_.dest.substr(0, at).c_str(), 0777);
  mkdir(line_.dest.c_str(), 0777);
  dest_ = Fd(open(line_.dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest_.ok()) {
    say(platform::error_report("'" + shown(line_.dest) + "'", errno));
    return 2;
  }
  struct stat dest {};
  fstat(dest_.get(), &dest);
  dest_dev_ = dest.st_dev;
  dest_ino_ = dest.st_ino;
  // SOURCE inside DEST could put a conversion's folder over a source file:
  // refused, by walking up from SOURCE. (DEST inside SOURCE is left out of
  // the search.)
  Fd up(fcntl(source_.get(), F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; up.ok() && depth < 4096; ++depth) {
    struct stat here {}, parent {};
    if (fstat(up.get(), &here) < 0) break;
    if (here.st_dev == dest_dev_ && here.st_ino == dest_ino_) {
      say("'" + shown(line_.source) + "' is inside '" + shown(line_.dest) + "' or the same folder");
      return 2;
    }
    Fd next(openat(up.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next.ok() || fstat(next.get(), &parent) < 0 || (parent.st_dev == here.st_dev && parent.st_ino == here.st_ino))
      break;
    up = std::move(next);
  }
  source_path_ = real_path(line_.source);
  dest_path_ = real_path(line_.dest);
  return 0;
}

int TreeRun::hold_lock() {
  lock_ = Fd(openat(dest_.get(), lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  struct stat st {};
  if (!lock_.ok() || fstat(lock_.get(), &st) < 0 || !S_ISREG(st.st_mode)) {
    const int err = lock_.ok() ? EINVAL : errno;
    say("'" + shown(joined(line_.dest, lock_name)) + "': " +
        (err == ELOOP ? std::string("a symbolic link, not followed") : std::string(std::strerror(err))));
    return 2;
  }
  if (flock(lock_.get(), LOCK_EX | LOCK_NB) < 0) {
    say("'" + shown(line_.dest) + "': another run is converting into it");
    return 2;
  }
  if (int err = manifest_.open(dest_.get())) {
    say("'" + shown(joined(line_.dest, manifest_name)) + "': " +
        (err == ELOOP ? std::string("a symbolic link, not followed") : std::string(std::strerror(err))));
    return 2;
  }
  if (int err = manifest_.read(latest_)) {
    say(platform::error_report("'" + shown(joined(line_.dest, manifest_name)) + "'", err));
    return 2;
  }
  return 0;
}

// DEST/.tarnconv-tree/RUN, made afresh, and the folders of runs that no
// longer hold the lock (stopped, or killed with their jobs still going)
// removed.
int TreeRun::open_work_folder() {
  const std::string shown_path = shown(joined(line_.dest, work_folder_name));
  if (mkdirat(dest_.get(), work_folder_name, 0777) < 0 && errno != EEXIST) {
    say(platform::error_report("'" + shown_path + "'", errno));
    return 2;
  }
  tree_ = Fd(open_folder_beneath(dest_.get(), work_folder_name));
  if (!tree_.ok()) {
    say("'" + shown_path + "': " + (errno == link_met ? std::string("a symbolic link, not followed") : std::strerror(errno)));
    return 2;
  }
  // Made afresh by each run, so that its folders take DEST's default ACL
  // as it is now (the jobs' folders, moved into place, keep it).
  tree_ = Fd();
  remove_tree(dest_.get(), work_folder_name);
  if (mkdirat(dest_.get(), work_folder_name, 0777) < 0 && errno != EEXIST) {
    say(platform::error_report("'" + shown_path + "'", errno));
    return 2;
  }
  tree_ = Fd(open_folder_beneath(dest_.get(), work_folder_name));
  if (!tree_.ok()) {
    say(platform::error_report("'" + shown_path + "'", errno));
    return 2;
  }
  std::vector<std::string> names;
  folder_names(tree_.get(), names);
  for (const std::string& name : names) remove_tree(tree_.get(), name.c_str());
  run_name_ = new_run_name();
  if (mkdirat(tree_.get(), run_name_.c_str(), 0777) < 0) {
    say(platform::error_report("'" + shown_path + "'", errno));
    return 2;
  }
  run_ = Fd(open_folder_beneath(tree_.get(), run_name_));
  if (!run_.ok() || mkdirat(run_.get(), "tmp", 0700) < 0) {
    say(platform::error_report("'" + shown_path + "'", errno));
    return 2;
  }
  run_path_ = dest_path_ + "/" + work_folder_name + "/" + run_name_;
  return 0;
}

int TreeRun::run() {
  struct stat hosts {};
  if (!line_.hosts.empty() &&
      (stat(line_.hosts.c_str(), &hosts) != 0 || !S_ISREG(hosts.st_mode) || access(line_.hosts.c_str(), R_OK) != 0)) {
    say("'" + shown(line_.hosts) + "': no such readable file");
    return 2;
  }
  if (int status = check_tools()) return status;
  if (int status = open_folders()) return status;
  if (int status = hold_lock()) return status;
  if (int status = open_work_folder()) return status;
  if (int status = check_hosts()) return status;
  listing_ = list_source(source_.get(), dest_dev_, dest_ino_);
  for (const std::string& note : listing_.notes) say(note);
  for (const std::string& failure : listing_.failures) say(failure);
  held_ = list_dest(dest_.get());
  choose_inputs();
  if (!todo_.empty()) {
    if (int status = run_jobs()) return status;
  }
  if (manifest_failed_) return 2;
  if (stopped_by_ != 0) return 128 + stopped_by_;
  record_missing();
  if (manifest_failed_) return 2;
  return failures_ > 0 || !listing_.failures.empty() ? 1 : 0;
}

bool TreeRun::converted(const Input& input) const {
  const std::string key = escape_field(input.path);
  const auto line = latest_.find(key);
  if (line == latest_.end()) return false;
  const Recorded& r = line->second;
  if (r.status != "0" || r.size != input.size || r.mtime != input.mtime) return false;
  const auto folder = held_.find(key);
  const std::size_t held = folder == held_.end() ? 0 : folder->second.size();
  if (r.count != std::to_string(held)) return false;
  std::string_view files = r.files;
  while (!files.empty()) {
    const std::size_t blank = files.find(' ');
    const std::string_view file = files.substr(0, blank);
    files = blank == std::string_view::npos ? std::string_view() : files.substr(blank + 1);
    const std::size_t eq = file.rfind('=');
    if (eq == std::string_view::npos || folder == held_.end()) return false;
    const auto size = folder->second.find(std::string(file.substr(0, eq)));
    if (size == folder->second.end() || size->second != file.substr(eq + 1)) return false;
  }
  return true;
}

void TreeRun::choose_inputs() {
  for (const Input& input : listing_.inputs) {
    if (converted(input)) continue;
    if (input.path == work_folder_name || input.path.starts_with(std::string(work_folder_name) + "/")) {
      JobResult r;
      r.path = input.path;
      r.status = 1;
      r.message = "'" + shown(input.path) + "': its folder would be tarnconv-tree's own\n";
      r.size = input.size;
      r.mtime = input.mtime;
      r.seconds = "0.000000";
      record(input, r);
      continue;
    }
    todo_.push_back(&input);
  }
}


// Every host answers with this program's version and, sharing the folders,
// sees them, before any job starts. The probe is a command of this program's
// own: the folders go to it as environment variables, never in the command.
int TreeRun::check_hosts() {
  if (line_.hosts.empty()) return 0;
  const std::string hosts = real_path(line_.hosts);
  const std::string mode = line_.transfer ? "transfer" : "shared";
  SpawnSettings s;
  s.argv = {parallel_, "--will-cite", "--nonall", "--tag", "--sshloginfile", hosts, "--env", work_variable,
            "--env", "TARNCONV_TREE_SOURCE", "-q", "sh", "-c",
            "command -v tarnconv-tree >/dev/null 2>&1 || { echo missing; exit 0; }; exec tarnconv-tree --probe=\"$1\"",
            "sh", mode};
  s.env = environment({"PARALLEL", work_variable, "TARNCONV_TREE_SOURCE"},
                      {std::string(work_variable) + "=" + run_path_, "TARNCONV_TREE_SOURCE=" + source_path_});
  s.default_signals = {SIGPIPE};
  const Captured c = capture(s);
  const std::string want = std::string("version ") + program_name + " " + TARNCONV_VERSION;
  bool bad = c.status != 0;
  std::string_view rest = c.out;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    const std::string host(next_field(line));
    const std::string answer(line);
    if (answer == want) continue;
    bad = true;
    if (answer == "missing") {
      say("host '" + shown(host) + "': no tarnconv-tree on its path");
    } else if (answer == "unseen") {
      say("host '" + shown(host) + "': does not see '" + shown(source_path_) + "' and '" + shown(dest_path_) +
          "' (use --transfer)");
    } else if (answer.starts_with("version ")) {
      say("host '" + shown(host) + "': " + answer.substr(8) + " where this machine has " + want.substr(8));
    } else {
      say("host check: " + shown(host) + "\t" + answer);
    }
  }
  if (!bad) return 0;
  say("the hosts of '" + shown(line_.hosts) + "' cannot run the jobs");
  return 2;
}

// Inputs a job. On this machine two jobs a slot, so that a slot whose job
// ends early takes another while long ones go on, and few jobs in all:
// parallel takes about 5 ms to start each one. On hosts one a slot: each
// job there costs an ssh login, a quarter of a second even on the loopback.
int inputs_a_job(std::size_t inputs, int slots, bool hosts) {
  const std::size_t jobs = static_cast<std::size_t>(std::max(slots, 1)) * (hosts ? 1 : 2);
  return static_cast<int>(std::clamp<std::size_t>((inputs + jobs - 1) / jobs, 1, 64));
}

// The job slots of a hosts file: each line's N/ (or this machine's
// processors, a guess, for a line without one); -j N for every line.
int host_slots(const std::string& hosts, int jobs, int processors) {
  int slots = 0;
  Fd file(open(hosts.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text(65536, '\0');
  const long got = file.ok() ? platform::read_full_at(file.get(), text.data(), text.size(), 0) : -1;
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (line.empty() || line[0] == '#') continue;
    int n = 0;
    const std::size_t slash = line.find('/');
    const bool counted = slash != std::string_view::npos && slash > 0 &&
                         line.substr(0, slash).find_first_not_of("0123456789") == std::string_view::npos;
    if (counted) n = std::atoi(std::string(line.substr(0, slash)).c_str());
    slots += jobs > 0 ? jobs : counted && n > 0 ? n : processors;
  }
  return std::max(slots, 1);
}

std::vector<std::string> TreeRun::parallel_argv() const {
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const bool hosts = !line_.hosts.empty();
  const int slots = hosts ? host_slots(line_.hosts, line_.jobs, processors) : line_.jobs > 0 ? line_.jobs : processors;
  // -q: the command's words go to the job as they are, without a shell's
  // reading of them (parallel would otherwise join them into a line).
  std::vector<std::string> a = {parallel_, "--will-cite", "-0", "-q", "--halt", "never", "--group"};
  if (line_.jobs > 0) a.insert(a.end(), {"-j", std::to_string(line_.jobs)});
  if (line_.bar && isatty(STDERR_FILENO)) a.push_back("--bar");
  std::string mode = "local";
  if (!line_.hosts.empty()) {
    a.insert(a.end(), {"--sshloginfile", real_path(line_.hosts), "--env", work_variable});
    mode = "shared";
    if (line_.transfer) {
      mode = "transfer";
      // Each job in a folder of its own on its host, removed afterwards;
      // the input goes there by its path under SOURCE (after the /./ of its
      // item), and the job's folder comes back into the run's work folder,
      // where the run is started.
      a.insert(a.end(), {"--workdir", remote_work(), "--transferfile", "{}", "--return", "J{#}", "--cleanup"});
    }
  }
  a.insert(a.end(), {"-n", std::to_string(line_.transfer ? 1 : inputs_a_job(todo_.size(), slots, hosts))});
  // This machine's jobs run this very program, named by a descriptor it
  // inherits, not by its path (a path in the command would be read by
  // parallel as a template).
  a.push_back(line_.hosts.empty() ? "/proc/self/fd/" + std::to_string(self_.get()) : program_name);
  a.push_back("--job=" + mode);
  a.push_back("--seq={#}");
  if (line_.threads > 0) a.push_back("--threads=" + std::to_string(line_.threads));
  if (line_.dither) a.push_back("--dither");
  if (line_.max_output > 0) a.push_back("--max-output=" + line_.max_output_text);
  if (line_.hosts.empty()) {
    a.push_back("--source-fd=" + std::to_string(source_.get()));
    a.push_back("--work-fd=" + std::to_string(run_.get()));
  }
  // {} is every input of the job, each quoted by parallel as one argument.
  a.insert(a.end(), {"--", "{}"});
  return a;
}

// The inputs, NUL-separated, on parallel's standard input: names as data.
void TreeRun::feed(int in) const {
  std::string items;
  for (const Input* input : todo_) {
    items += line_.hosts.empty() ? input->path : source_path_ + "/./" + input->path;
    items += '\0';
  }
  platform::write_all(in, items.data(), items.size());
  close(in);
}

void TreeRun::install_handlers() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) < 0) return;
  for (int i = 0; i < 3; ++i) {
    struct sigaction now {};
    sigaction(stop_signals[i], nullptr, &now);
    if (now.sa_handler == SIG_IGN) continue;  // a signal ignored at the start stays ignored
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_[i] = sigaction(stop_signals[i], &action, &previous_[i]) == 0;
  }
}

void TreeRun::restore_handlers() {
  for (int i = 0; i < 3; ++i)
    if (installed_[i]) sigaction(stop_signals[i], &previous_[i], nullptr);
  for (int& fd : signal_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// parallel stops starting jobs and ends those that run (SIGTERM: its
// --termseq), and the run waits for it to end. Until its jobs start it
// takes no SIGTERM, so the signal is sent again while it runs.
void TreeRun::stop(pid_t parallel, int sig) {
  if (stopped_by_ == 0 && sig != 0) stopped_by_ = sig;
  stopping_ = true;
  kill(parallel, SIGTERM);
}

int TreeRun::run_jobs() {
  install_handlers();
  SpawnSettings s;
  s.argv = parallel_argv();
  // The jobs' commands, which this program makes, go through the plainest
  // shell (parallel would take the user's, bash's start costing more).
  s.env = environment({"PARALLEL", "PARALLEL_SHELL", "TMPDIR", work_variable},
                      {"TMPDIR=" + run_path_ + "/tmp", std::string(work_variable) + "=" + run_path_,
                       "PARALLEL_SHELL=/bin/sh"});
  s.cwd = run_.get();
  if (line_.hosts.empty()) s.inherited = {source_.get(), run_.get(), self_.get()};
  s.stdin_pipe = true;
  s.default_signals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  // parallel sets handlers of its own for SIGINT and SIGTERM, even where
  // they were ignored: out of the terminal's reach, it stops when the run
  // says so, and a run that ignores SIGINT goes on to its end.
  s.own_group = true;
  for (const Input* input : todo_) pending_[input->path] = input;
  const Spawned parallel = spawn(s);
  if (parallel.pid < 0) {
    say(platform::error_report("cannot start GNU parallel", errno));
    return 2;
  }
  std::thread feeder([this, in = parallel.in] { feed(in); });
  read_results(parallel.out, parallel.pid);
  feeder.join();
  close(parallel.out);
  wait_status(parallel.pid);
  if (line_.transfer) sweep_hosts();
  return 0;
}

// The copies and folders the jobs of --transfer left in their folder on
// each host (parallel's --cleanup removes the copies but not the folders
// that came back, nor anything of a job that was stopped).
void TreeRun::sweep_hosts() {
  SpawnSettings s;
  s.argv = {parallel_, "--will-cite", "--nonall", "--sshloginfile", real_path(line_.hosts), "-q", program_name,
            "--remove-work=" + run_name_};
  s.env = environment({"PARALLEL"}, {});
  s.default_signals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  s.own_group = true;
  s.stdout_pipe = true;
  capture(s);
}

void TreeRun::read_results(int out, pid_t parallel) {
  std::string buffer;
  char block[65536];
  int quiet_rounds = 0;
  for (;;) {
    pollfd fds[2] = {{out, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
    const int ready = poll(fds, signal_pipe[0] >= 0 ? 2 : 1, stopping_ ? 1000 : -1);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && stopping_ && ++quiet_rounds > 0) kill(parallel, SIGTERM);
    if (signal_pipe[0] >= 0 && (fds[1].revents & POLLIN) != 0) {
      unsigned char sig = 0;
      while (read(signal_pipe[0], &sig, 1) == 1) stop(parallel, sig);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t got = read(out, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffer.append(block, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t newline; (newline = buffer.find('\n', start)) != std::string::npos; start = newline + 1) {
      take_line(std::string_view(buffer).substr(start, newline - start));
      if (manifest_failed_ && !stopping_) stop(parallel, 0);
    }
    buffer.erase(0, start);
  }
}

// J<seq>/<k>, as jobs name their folders: nothing a line from a host says
// may reach outside the run's work folder.
bool is_job_folder(std::string_view folder) {
  const std::size_t slash = folder.find('/');
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return folder.starts_with('J') && slash != std::string_view::npos && digits(folder.substr(1, slash - 1)) &&
         digits(folder.substr(slash + 1));
}

void TreeRun::take_line(std::string_view text) {
  JobResult r;
  if (!read_result_line(text, r)) return;
  const auto it = pending_.find(r.path);
  if (it == pending_.end() || !is_job_folder(r.folder)) return;  // not an input of this run, or told twice
  const Input& input = *it->second;
  pending_.erase(it);
  if (manifest_failed_) return;
  if (r.status == 0) {
    place(input, r);
  } else {
    remove_tree(run_.get(), r.folder.c_str());
    remove_old_folder(input.path);
  }
  record(input, r);
}

std::string link_or_error(const std::string& path, int err) {
  return err == link_met ? "'" + shown(path) + "': a symbolic link, not followed\n"
                         : platform::error_report("'" + shown(path) + "'", err);
}

// Renames `from` in `from_dir` to `name` in `parent`, exchanging it with a
// folder there: 0, or the error number (link_met for a link there, EEXIST
// for anything else in the way).
int put_in_place(int from_dir, const std::string& from, int parent, const std::string& name) {
  struct stat st {};
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno != ENOENT) return errno;
    return renameat2(from_dir, from.c_str(), parent, name.c_str(), RENAME_NOREPLACE) < 0 ? errno : 0;
  }
  if (S_ISLNK(st.st_mode)) return link_met;
  if (!S_ISDIR(st.st_mode)) return EEXIST;
  return renameat2(from_dir, from.c_str(), parent, name.c_str(), RENAME_EXCHANGE) < 0 ? errno : 0;
}

// The job's folder moved into the input's place under DEST, in one rename
// (an earlier conversion there exchanged with it, then removed). No link is
// followed on the way, none replaced.
void TreeRun::place(const Input& input, JobResult& r) {
  const std::size_t slash = input.path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : input.path.substr(0, slash);
  const std::string name = input.path.substr(slash + 1);
  Fd folder(make_folders_beneath(dest_.get(), parent));
  const int err = folder.ok() ? put_in_place(run_.get(), r.folder, folder.get(), name) : errno;
  std::string why;
  if (err == EEXIST) {
    why = "'" + shown(input.path) + "': in the way, not a folder\n";
  } else if (err != 0) {
    why = link_or_error(input.path, err);
  }
  remove_tree(run_.get(), r.folder.c_str());  // the earlier conversion, or a folder not placed
  if (why.empty()) return;
  r.status = 1;
  r.files.clear();
  r.message += why;
}

// A failed conversion leaves no folder: an earlier one no longer matches
// its source. It is moved into the run's work folder and removed there.
void TreeRun::remove_old_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  Fd folder(open_folder_beneath(dest_.get(), slash == std::string::npos ? "" : path.substr(0, slash)));
  if (!folder.ok()) return;
  const std::string name = path.substr(slash + 1);
  struct stat st {};
  if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISDIR(st.st_mode)) return;
  const std::string aside = "old-" + std::to_string(++removed_);
  if (renameat2(folder.get(), name.c_str(), run_.get(), aside.c_str(), RENAME_NOREPLACE) == 0)
    remove_tree(run_.get(), aside.c_str());
}

void TreeRun::record(const Input& input, const JobResult& r) {
  ManifestLine m;
  m.path = input.path;
  m.size = r.size.empty() ? input.size : r.size;
  m.mtime = r.mtime.empty() ? input.mtime : r.mtime;
  m.files = r.status == 0 ? r.files : "";
  m.count = m.files.empty() ? 0 : static_cast<int>(std::count(m.files.begin(), m.files.end(), ' ')) + 1;
  m.status = r.status;
  m.message = r.message;
  if (!m.message.empty() && m.message.back() == '\n') m.message.pop_back();
  m.seconds = r.seconds;
  if (r.status != 0) {
    ++failures_;
    say(m.message.empty() ? "'" + shown(input.path) + "': failed (status " + std::to_string(r.status) + ")"
                          : m.message);
  }
  if (manifest_failed_) return;
  if (int err = manifest_.append(m)) {
    manifest_failed_ = true;
    say(platform::error_report("'" + shown(joined(line_.dest, manifest_name)) + "'", err));
  }
}

// An input given to a job that ended without its result (its host or the
// transfer failed) is a failure too; one never started (the run stopped)
// gets no line.
void TreeRun::record_missing() {
  for (const Input* input : todo_) {
    if (pending_.count(input->path) == 0) continue;
    JobResult r;
    r.path = input->path;
    r.status = 255;
    r.message = "'" + shown(input->path) + "': " + no_result_message + "\n";
    r.seconds = "0.000000";
    record(*input, r);
  }
}

}  // namespace

int run_tree(const TreeLine& line) {
  TreeRun run(line);
  return run.run();
}

}  // namespace tree
