// SPDX-License-Identifier: MIT
// Whole files or none: runs stopped by signals at random moments, runs that
// write one name at once, an output that is a FIFO, and in-process runs,
// which must leave the signal handlers as they found them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "gtest/gtest.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;
using std::chrono::steady_clock;

// `lines` TRN lines of alternating pixels (the longest TRN lines, 2560
// bytes each); the first line starts with `mark` bytes of another pattern,
// so that each page made with its own mark converts to its own bytes.
Bytes long_page(int lines, int mark) {
  Bytes page = pcx_header(0, static_cast<std::int16_t>(lines), 320);
  page += Bytes(static_cast<std::size_t>(mark), '\x0F') + Bytes(320 - static_cast<std::size_t>(mark), '\xAA');
  for (int i = 0; i < lines; ++i) page += Bytes(320, '\xAA');
  return page;
}

std::string numbered(const char* format, int n) {
  char name[32];
  std::snprintf(name, sizeof name, format, n);
  return name;
}

void remove_all_but(const TempDir& t, const std::vector<std::string>& keep) {
  for (const auto& entry : fs::directory_iterator(t.path())) {
    if (std::find(keep.begin(), keep.end(), entry.path().filename()) == keep.end()) fs::remove(entry.path());
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The stopped runs' input, their command lines, how they are timed and how
// many points they must have been stopped at (told apart by the pages they
// left whole). In plain and sanitized runs, where the signals' timing is
// what is tested: 40 pages on as many threads as processors, 10 rounds for
// each signal, each run timed from its start. Under valgrind, for what its
// memcheck sees of the handlers, where a run costs most of a second: 8
// pages, 3 rounds for each signal, each run timed from its banner (written
// once the handlers are in place; valgrind's own start takes half the time
// before it), every other run on one thread: valgrind's threads take turns,
// so that pages converted side by side end nearly together, at the end of a
// run whose time varies more than that end lasts. Three points in a plain
// run, so that one was part-way; two, before the first page and after it,
// where pages end together (a sanitizer's often end a dozen at once).
struct StoppedRuns {
  std::vector<Bytes> pages;
  std::vector<int> with_old_copy;
  std::vector<std::vector<std::string>> command_lines;  // taken in turn
  int rounds;
  bool from_banner;
  std::size_t points;
};

StoppedRuns stopped_runs() {
  const bool small = under_valgrind();
  StoppedRuns runs{.pages = {},
                   .with_old_copy = small ? std::vector<int>{1, 2, 4, 8} : std::vector<int>{1, 2, 9, 20, 40},
                   .command_lines = {{"kill.dcx"}},
                   .rounds = small ? 3 : 10,
                   .from_banner = small,
                   .points = small || sanitized ? 2u : 3u};
  if (small) runs.command_lines.push_back({"--threads=1", "kill.dcx"});
  for (int k = 1; k <= (small ? 8 : 40); ++k) runs.pages.push_back(long_page(small ? 50 : 100, k));
  return runs;
}

// tarnconv started with `args` in `dir`, from the moment it is timed.
class TimedRun {
 public:
  TimedRun(const std::vector<std::string>& args, const std::string& dir, bool from_banner) {
    int ends[2] = {-1, -1};
    if (from_banner && pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
    pid_ = start_program(TARNCONV_BIN, args, dir, {}, -1, ends[1]);
    if (ends[1] >= 0) close(ends[1]);
    errors_ = ends[0];
    char first = 0;
    if (errors_ >= 0 && read(errors_, &first, 1) == 1) said_ = first;
    started_ = steady_clock::now();
  }
  ~TimedRun() {
    if (errors_ >= 0) close(errors_);
  }
  TimedRun(const TimedRun&) = delete;
  TimedRun& operator=(const TimedRun&) = delete;

  void stop_at(microseconds moment, int sig) const {
    std::this_thread::sleep_for(moment - (steady_clock::now() - started_));
    kill(pid_, sig);
  }
  // The exit status; the microseconds since the run was timed in `took`.
  // What it wrote on standard error past its banner (a message, or a report
  // of valgrind's) is shown.
  int wait(std::int64_t& took) {
    if (errors_ >= 0) {
      char text[4096];
      for (ssize_t n; (n = read(errors_, text, sizeof text)) > 0;) said_.append(text, static_cast<std::size_t>(n));
    }
    const int status = wait_program(pid_);
    took = std::chrono::duration_cast<microseconds>(steady_clock::now() - started_).count();
    if (said_.starts_with(banner)) said_.erase(0, banner.size());
    if (!said_.empty()) std::fprintf(stderr, "%s", said_.c_str());
    return status;
  }

 private:
  pid_t pid_;
  int errors_;
  std::string said_;
  steady_clock::time_point started_;
};

// A DCX converted into a folder holding old copies of some of its pages,
// stopped by a signal at a random moment of the run, many times: every TRN
// file there holds its old content or the whole page, never part of it;
// only SIGKILL, which cannot be caught, may leave a temporary file. The
// stopped runs must have been stopped at several points of the run (told
// apart by the pages they left whole): runs all stopped before their first
// page, or all let to finish, would check nothing of what happens between.
TEST(Signals, AStoppedRunLeavesWholeFilesOrOldOnes) {
  const StoppedRuns runs = stopped_runs();
  const int npages = static_cast<int>(runs.pages.size());
  const std::vector<int>& with_old_copy = runs.with_old_copy;
  TempDir t;
  write_file(t / "kill.dcx", make_dcx(runs.pages));
  // Signals fall anywhere in a run's time, or just after it. A run that
  // ends whole gives a new bound on that time: a first run slowed by a busy
  // machine (valgrind's start beside a dozen others) does not stretch every
  // round after it.
  const std::size_t nways = runs.command_lines.size();
  ASSERT_GT(nways, 0u);
  std::vector<std::int64_t> run_time(nways);
  for (std::size_t way = 0; way < nways; ++way) {
    ASSERT_EQ(TimedRun(runs.command_lines[way], t.path(), runs.from_banner).wait(run_time[way]), 0);
  }
  std::map<std::string, int> page_of;
  std::vector<Bytes> whole(npages + 1);
  for (int k = 1; k <= npages; ++k) {
    page_of[numbered("KILL%02d.TRN", k)] = k;
    whole[k] = read_file(t / numbered("KILL%02d.TRN", k));
  }
  // TRN files by their signature, each of its own.
  auto old_copy = [](int k) { return trn_sig + "old copy of page " + std::to_string(k); };
  // A temporary file: ".KILLnn.TRN." and six random letters and digits.
  auto temporary = [](const std::string& name) {
    return name.size() == 18 && name.starts_with(".KILL") && name.substr(7, 5) == ".TRN." &&
           std::all_of(name.begin() + 12, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  };
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<int> points;  // the numbers of pages whole that stopped runs left
  int stopped = 0;
  // The rounds of each command line go over as many equal parts of its
  // run's time, one a round, at random inside each, so that no part of a run
  // goes unstopped; each round has a signal drawn at random, each signal the
  // same number of rounds.
  const std::vector<int> signals = {SIGKILL, SIGTERM, SIGINT, SIGHUP};
  const int nrounds = runs.rounds * static_cast<int>(signals.size());
  const auto parts = static_cast<std::int64_t>(static_cast<std::size_t>(nrounds) / nways);
  std::vector<int> signal_of_round;
  signal_of_round.reserve(static_cast<std::size_t>(nrounds));
  for (int i = 0; i < nrounds; ++i) signal_of_round.push_back(signals[static_cast<std::size_t>(i) % signals.size()]);
  std::shuffle(signal_of_round.begin(), signal_of_round.end(), random);
  // One run of command line `way` stopped by `sig` at `moment`.
  int rounds_run = 0;
  auto stop_one = [&](std::size_t way, int sig, microseconds moment) {
    ++rounds_run;
    remove_all_but(t, {"kill.dcx"});
    for (int k : with_old_copy) write_file(t / numbered("KILL%02d.TRN", k), old_copy(k));
    TimedRun run(runs.command_lines[way], t.path(), runs.from_banner);
    run.stop_at(moment, sig);
    std::int64_t took = 0;
    const int status = run.wait(took);
    ASSERT_TRUE(status == 0 || status == 128 + sig) << "status " << status;
    if (status == 0) run_time[way] = std::min(run_time[way], took);
    int pages_whole = 0;
    for (const auto& entry : fs::directory_iterator(t.path())) {
      const std::string name = entry.path().filename();
      if (name == "kill.dcx") continue;
      if (temporary(name)) {
        EXPECT_EQ(sig, SIGKILL) << "left behind: " << name;
        continue;
      }
      ASSERT_TRUE(page_of.contains(name)) << "unexpected file " << name;
      const int k = page_of[name];
      const Bytes got = read_file(entry.path());
      const bool has_old_copy = std::find(with_old_copy.begin(), with_old_copy.end(), k) != with_old_copy.end();
      EXPECT_TRUE(got == whole[k] || (has_old_copy && got == old_copy(k)))
          << name << " holds " << got.size() << " bytes, neither the old file nor the whole page";
      if (got == whole[k]) ++pages_whole;
    }
    for (int k : with_old_copy) EXPECT_TRUE(file_exists(t / numbered("KILL%02d.TRN", k))) << k;
    if (status != 0) {
      ++stopped;
      points.insert(pages_whole);
    }
  };
  for (int round = 0; round < nrounds; ++round) {
    const int sig = signal_of_round[static_cast<std::size_t>(round)];
    const std::size_t way = static_cast<std::size_t>(round) % nways;
    const std::int64_t part = round / static_cast<std::int64_t>(nways);
    SCOPED_TRACE(std::string(strsignal(sig)) + " in part " + std::to_string(part) + " of a run of " +
                 testing::PrintToString(runs.command_lines[way]));
    const auto length = static_cast<std::uint64_t>(run_time[way] / parts + 1);
    stop_one(way, sig,
             microseconds(static_cast<std::int64_t>(static_cast<std::uint64_t>(part) * length + random() % length)));
    if (HasFatalFailure()) return;
  }
  // A machine that grew busier after the runs were timed (a dozen valgrind
  // processes starting and ending beside this one) can put every stop before
  // the first page: then more runs are stopped, each later in its run than
  // the runs were timed to take, up to three times that, until the stops
  // have met as many points of the run as they must.
  for (int extra = 0; points.size() < runs.points && extra < nrounds; ++extra) {
    const int sig = signals[static_cast<std::size_t>(extra) % signals.size()];
    const std::size_t way = static_cast<std::size_t>(extra) % nways;
    SCOPED_TRACE(std::string(strsignal(sig)) + " late in a run of " + testing::PrintToString(runs.command_lines[way]));
    const auto span = static_cast<std::uint64_t>(run_time[way] + 1);
    stop_one(way, sig, microseconds(static_cast<std::int64_t>(span / 2 + random() % (5 * span / 2))));
    if (HasFatalFailure()) return;
  }
  std::string seen;
  for (int p : points) seen += " " + std::to_string(p);
  std::printf("%d of %d runs were stopped, leaving%s of %d pages whole\n", stopped, rounds_run, seen.c_str(), npages);
  EXPECT_GE(points.size(), runs.points) << "the stopped runs left" << seen << " pages whole";
}

// Pages converted side by side may each write past a file-size limit: every
// such thread gets its own SIGXFSZ, and the run still ends by that signal
// with every temporary file removed.
TEST(Signals, AFileSizeLimitOnSeveralThreadsLeavesNoTemporaryFile) {
  std::vector<Bytes> pages;
  for (int k = 1; k <= 16; ++k) pages.push_back(long_page(100, k));
  TempDir t;
  write_file(t / "big.dcx", make_dcx(pages));
  ProgramOptions options;
  options.ignored_signals = {};
  options.file_size_limit = 20000;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    remove_all_but(t, {"big.dcx"});
    EXPECT_EQ(run_tarnconv_program({"big.dcx"}, t.path(), options).status, 128 + SIGXFSZ);
    for (const std::string& name : hidden_entries(t.path())) ADD_FAILURE() << "left behind: " << name;
  }
}

// An ignored SIGTERM (as under nohup, or a batch system's choice) does not
// stop the run, however often it comes.
TEST(Signals, ASignalIgnoredAtTheStartStaysIgnored) {
  std::vector<Bytes> pages;
  for (int k = 1; k <= 10; ++k) pages.push_back(long_page(100, k));
  TempDir t;
  write_file(t / "ign.dcx", make_dcx(pages));
  ProgramOptions options;
  options.ignored_signals = {SIGXFSZ, SIGTERM};
  pid_t pid = start_program(TARNCONV_BIN, {"ign.dcx"}, t.path(), options);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    kill(pid, SIGTERM);
    std::this_thread::sleep_for(microseconds(200));
  }
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "wait status " << wstatus;
  TempDir quiet;
  write_file(quiet / "ign.dcx", make_dcx(pages));
  ASSERT_EQ(run_tarnconv_program({"ign.dcx"}, quiet.path()).status, 0);
  for (int k = 1; k <= 10; ++k) {
    const std::string name = numbered("IGN%02d.TRN", k);
    EXPECT_TRUE(read_file(t / name) == read_file(quiet / name)) << name;
  }
}

// Six runs write one name at once, several times: the file is exactly one
// of the six conversions, and nothing else is left in the folder.
TEST(Outputs, SixRunsWritingOneName) {
  constexpr int nruns = 6;
  TempDir t;
  TempDir alone;
  std::vector<std::string> inputs;
  std::vector<Bytes> conversions;
  for (int i = 1; i <= nruns; ++i) {
    const std::string in = numbered("in%d.pcx", i);
    inputs.push_back(in);
    write_file(t / in, long_page(200, i));
    write_file(alone / in, long_page(200, i));
    ASSERT_EQ(run_tarnconv_program({in}, alone.path()).status, 0);
    conversions.push_back(read_file(alone / numbered("IN%d.TRN", i)));
  }
  std::vector<std::string> expected_entries = inputs;
  expected_entries.push_back("SAME.TRN");
  std::sort(expected_entries.begin(), expected_entries.end());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    remove_all_but(t, inputs);
    std::vector<pid_t> pids;
    pids.reserve(inputs.size());
    std::transform(inputs.begin(), inputs.end(), std::back_inserter(pids),
                   [&t](const std::string& in) { return start_program(TARNCONV_BIN, {in, "same"}, t.path()); });
    for (pid_t pid : pids) EXPECT_EQ(wait_program(pid), 0);
    const Bytes got = read_file(t / "SAME.TRN");
    EXPECT_TRUE(std::find(conversions.begin(), conversions.end(), got) != conversions.end())
        << "SAME.TRN, " << got.size() << " bytes, is none of the six conversions";
    std::vector<std::string> entries;
    std::transform(fs::directory_iterator(t.path()), fs::directory_iterator(), std::back_inserter(entries),
                   [](const fs::directory_entry& entry) { return entry.path().filename().string(); });
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, expected_entries);
  }
}

// A FIFO at the output's name is written in place, as before, for whoever
// reads it.
TEST(Outputs, AFifoIsWrittenInPlace) {
  TempDir t;
  write_file(t / "page.pcx", long_page(10, 1));
  TempDir alone;
  write_file(alone / "page.pcx", long_page(10, 1));
  ASSERT_EQ(run_tarnconv_program({"page.pcx"}, alone.path()).status, 0);
  const std::string fifo = t / "PAGE.TRN";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  Bytes got;
  std::thread reader([&fifo, &got] {
    int fd = open(fifo.c_str(), O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) close(fd);
  });
  RunResult r = run_tarnconv_program({"page.pcx"}, t.path());
  // A program that never opened the FIFO would leave the reader waiting; a
  // writer that comes and goes lets it see the end.
  if (int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
  reader.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(got == read_file(alone / "PAGE.TRN")) << "the reader got " << got.size() << " bytes";
  struct stat st {};
  EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  EXPECT_EQ(hidden_entries(t.path()), std::vector<std::string>{});
}

void do_nothing(int) {}

// A run in the process (as the fuzz target makes them) leaves the signal
// handlers and the signal mask as they were.
TEST(InProcess, TheSignalHandlersAreAsBefore) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};
  struct sigaction own {};
  own.sa_handler = do_nothing;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_term {};
  struct sigaction saved_hup {};
  sigaction(SIGTERM, &own, &saved_term);
  sigaction(SIGHUP, &ignore, &saved_hup);
  struct sigaction before[std::size(signals)];
  for (std::size_t i = 0; i < std::size(signals); ++i) sigaction(signals[i], nullptr, &before[i]);
  sigset_t mask_before;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);

  TempDir t;
  write_file(t / "page.pcx", long_page(10, 1));
  EXPECT_EQ(run_in_process({"page.pcx"}, t.path()).status, 0);
  EXPECT_TRUE(file_exists(t / "PAGE.TRN"));

  for (std::size_t i = 0; i < std::size(signals); ++i) {
    struct sigaction after {};
    sigaction(signals[i], nullptr, &after);
    EXPECT_EQ(after.sa_handler, before[i].sa_handler) << strsignal(signals[i]);
    // SA_RESTORER, which the C library adds to every handler it installs
    const int restorer = 0x04000000;
    EXPECT_EQ(after.sa_flags & ~restorer, before[i].sa_flags & ~restorer) << strsignal(signals[i]);
  }
  sigset_t mask_after;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  for (int sig : signals) EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig)) << strsignal(sig);
  sigaction(SIGTERM, &saved_term, nullptr);
  sigaction(SIGHUP, &saved_hup, nullptr);
}

}  // namespace
