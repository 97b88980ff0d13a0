// SPDX-License-Identifier: MIT
#include "tree/options.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "driver/options.h"

namespace tree {

namespace {

// %d is max_threads.
constexpr char usage_format[] =
    "Usage: tarnconv-tree [OPTION]... SOURCE DEST\n"
    "Convert every file under SOURCE whose name ends in .pcx or .dcx (in any case)\n"
    "into a folder of TRN files of the same name under DEST, resuming where an\n"
    "earlier run into DEST stopped.\n"
    "\n"
    "  -j N             N jobs at once on each machine (default: its processors)\n"
    "  --threads=N      each job converts a DCX file's pages on at most N threads\n"
    "                   (1 to %d; default: as many as tarnconv picks)\n"
    "  --dither         make grey and colour pages black and white by error\n"
    "                   diffusion, as tarnconv --dither does\n"
    "  --max-output=SIZE  fail an input that would write more than SIZE bytes of\n"
    "                   TRN files (K, M, G: 1024, 1024^2, 1024^3)\n"
    "  --hosts FILE     spread the jobs over the machines of FILE (GNU parallel's\n"
    "                   --sshloginfile; ':' is this machine); SOURCE and DEST must be\n"
    "                   on a file system every host sees at the same paths\n"
    "  --transfer       with --hosts: send each file to its host and bring its\n"
    "                   folder back, for hosts that do not see SOURCE and DEST\n"
    "  --bar            show a progress bar for the whole archive (on a terminal)\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "DEST/MANIFEST.tsv gets a line for every finished job. Exit status: 0 when every\n"
    "input converted, 1 when any failed, 2 for a usage error or a run that could not\n"
    "start. See tarnconv-tree(1).\n";

// Takes the text only when all of it is one number within low and high. std::from_chars stops at
// the first character it cannot use, so "4x" is refused because the end was not reached. On
// failure `value` keeps what it held.
bool parse_count(std::string_view text, int low, int high, int& value) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '+' || v < low ||
      v > high)
    return false;
  value = v;
  return true;
}

}  // namespace

std::string tree_usage() {
  // The 16 bytes over the format's own size leave room for the number that replaces %d.
  char text[sizeof usage_format + 16];
  std::snprintf(text, sizeof text, usage_format, max_threads);
  return text;
}

namespace {

// The first outcome stands: once an error, --help or --version has set the action, a later error
// changes neither it nor the message.
void usage_error(TreeLine& line, std::string message) {
  if (line.action != TreeLine::Action::run) return;
  line.action = TreeLine::Action::usage_error;
  line.error = std::move(message);
}

// One option, with its value taken from the next argument where it needs
// one: how many arguments it took.
std::size_t read_option(const std::vector<std::string_view>& args, std::size_t i, TreeLine& line) {
  const std::string_view arg = args[i];
  const bool has_next = i + 1 < args.size();
  // Any argument that begins with -j lands here, so "-jobs" is refused as a bad number, not as an
  // unknown option.
  if (arg == "-j" || arg.starts_with("-j")) {
    std::string_view value = arg.substr(2);
    std::size_t took = 1;
    // "-j4" carries its value and takes one argument; "-j 4" takes two. A last "-j" leaves the
    // value empty, which parse_count refuses.
    if (value.empty() && has_next) value = args[i + 1], took = 2;
    if (!parse_count(value, 1, 999999, line.jobs)) usage_error(line, "'-j': needs a number of jobs");
    return took;
  }
  if (arg == "--hosts" || arg.starts_with("--hosts=")) {
    if (arg == "--hosts" && !has_next) {
      usage_error(line, "'--hosts' needs a file");
      return 1;
    }
    line.hosts = arg == "--hosts" ? std::string(args[i + 1]) : std::string(arg.substr(8));
    return arg == "--hosts" ? 2 : 1;
  }
  if (arg.starts_with("--threads=")) {
    if (!parse_count(arg.substr(10), 1, max_threads, line.threads))
      usage_error(line, "'" + std::string(arg) + "': not a number from 1 to " + std::to_string(max_threads));
  } else if (arg.starts_with("--max-output=")) {
    line.max_output_text = arg.substr(13);
    line.max_output = parse_size(line.max_output_text);
    // parse_size answers 0 for text it cannot read, and a job treats 0 as no limit, so an explicit
    // size of 0 is refused too.
    if (line.max_output == 0) usage_error(line, "'" + std::string(arg) + "': not a size (bytes, or a number and K, M or G)");
  } else if (arg == "--dither") {
    line.dither = true;
  } else if (arg == "--transfer") {
    line.transfer = true;
  } else if (arg == "--bar") {
    line.bar = true;
  } else if (arg == "--help" || arg == "--version") {
    if (line.action == TreeLine::Action::run)
      line.action = arg == "--help" ? TreeLine::Action::help : TreeLine::Action::version;
  } else {
    usage_error(line, "'" + std::string(arg) + "': unknown option");
  }
  return 1;
}

}  // namespace

// Gives 0 for anything that is not a size. "12K" sets the unit to 1024, leaves "12" and returns
// 12288; "K" alone leaves nothing to read and returns 0. Small letters are not units.
std::uint64_t parse_size(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    const char last = text.back();
    const std::uint64_t units[] = {1ull << 10, 1ull << 20, 1ull << 30};
    // std::strchr also finds the terminating null, so a last character of '\0' must be ruled out,
    // or the index would be 3, past the end of `units`.
    if (const char* at = std::strchr("KMG", last); at != nullptr && last != '\0') {
      unit = units[at - "KMG"];
      text.remove_suffix(1);
    }
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Dividing first keeps the product from wrapping: with G, the largest number accepted is
  // 17179869183.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n > UINT64_MAX / unit) return 0;
  return n * unit;
}

TreeLine parse_tree_line(const std::vector<std::string_view>& args) {
  TreeLine line;
  std::size_t i = 0;
  // Options end at the first argument that is not one, so "SRC DST --bar" counts as three folders
  // and is refused. A lone "-" is taken as a folder's name.
  while (i < args.size() && args[i].starts_with('-') && args[i] != "-") {
    if (args[i] == "--") {
      ++i;
      break;
    }
    i += read_option(args, i, line);
  }
  // Leaves before the folders are counted, so --help needs none and an earlier error keeps its
  // message.
  if (line.action != TreeLine::Action::run) return line;
  if (args.size() - std::min(i, args.size()) != 2) {
    usage_error(line, "needs a SOURCE and a DEST folder");
    return line;
  }
  line.source = args[i];
  line.dest = args[i + 1];
  // Tested after all options are read, since --hosts may follow --transfer.
  if (line.transfer && line.hosts.empty()) usage_error(line, "'--transfer' needs '--hosts'");
  return line;
}

bool is_job_line(int argc, char** argv) { return argc > 1 && std::strncmp(argv[1], "--job=", 6) == 0; }

// Faults only clear `ok` and reading goes on; nothing is reported here, so the caller must look at
// `job.ok` before using the rest.
JobLine parse_job_line(int argc, char** argv) {
  JobLine job;
  int i = 1;
  bool ok = true;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--job=local") {
      job.mode = JobMode::local;
    } else if (arg == "--job=shared") {
      job.mode = JobMode::shared;
    } else if (arg == "--job=transfer") {
      job.mode = JobMode::transfer;
    } else if (arg.starts_with("--seq=")) {
      job.seq = arg.substr(6);
      // Digits only, because run_job makes a folder named "J" and this text: no '/' or ".." can
      // get into that name.
      ok = ok && !job.seq.empty() && job.seq.find_first_not_of("0123456789") == std::string_view::npos;
    } else if (arg.starts_with("--threads=")) {
      ok = ok && parse_count(arg.substr(10), 1, max_threads, job.threads);
    } else if (arg == "--dither") {
      job.dither = true;
    } else if (arg.starts_with("--max-output=")) {
      job.max_output_text = arg.substr(13);
      job.max_output = parse_size(job.max_output_text);
      ok = ok && job.max_output > 0;
    } else if (arg.starts_with("--source-fd=")) {
      ok = ok && parse_count(arg.substr(12), 0, 1 << 20, job.source_fd);
    } else if (arg.starts_with("--work-fd=")) {
      ok = ok && parse_count(arg.substr(10), 0, 1 << 20, job.work_fd);
    } else {
      ok = false;
    }
  }
  // Items come only after "--" and are taken as they stand, even with a leading '-'. A bare
  // argument before it has already cleared `ok`.
  for (; i < argc; ++i) job.items.emplace_back(argv[i]);
  // A local job works from descriptors it inherits, so it needs both; the other modes open their
  // folders themselves in find_places.
  job.ok = ok && !job.seq.empty() && (job.mode != JobMode::local || (job.source_fd >= 0 && job.work_fd >= 0));
  return job;
}

}  // namespace tree
