// SPDX-License-Identifier: MIT
#include "tree/tree.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tree/folders.h"
#include "tree/job.h"
#include "tree/options.h"
#include "tree/run.h"

namespace tree {

namespace {

constexpr char version_line[] = "tarnconv-tree " TARNCONV_VERSION "\n";

int show(const char* text) {
  platform::write_standard_output(text);
  return platform::flush_standard_output() ? 0 : 1;
}

bool is_folder(const char* path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A host's answer to the run's check: this program's version, or "unseen"
// when it shares the folders by path and does not see them.
int probe(std::string_view mode) {
  if (mode == "shared" && !(is_folder(std::getenv("TARNCONV_TREE_SOURCE")) && is_folder(std::getenv(work_variable))))
    return show("unseen\n");
  return show((std::string("version ") + version_line).c_str());
}

// A host's folder of a --transfer run's jobs, under its home: the run's name
// is one this program made (letters, digits and dashes).
int remove_work(std::string_view run) {
  if (run.empty() || run.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string_view::npos)
    return 2;
  Fd work(open_folder_beneath(AT_FDCWD, ".tarnconv-tree-work"));
  if (!work.ok()) return 0;
  remove_tree(work.get(), std::string(run).c_str());
  return 0;
}

}  // namespace

}  // namespace tree

int run_tarnconv_tree(int argc, char** argv) {
  using namespace tree;
  if (is_job_line(argc, argv)) {
    const JobLine job = parse_job_line(argc, argv);
    if (!job.ok) {
      platform::message("%s: not a job's command line\n", program_name);
      return 2;
    }
    return run_job(job);
  }
  if (argc == 2 && std::strncmp(argv[1], "--probe=", 8) == 0) return probe(argv[1] + 8);
  if (argc == 2 && std::strncmp(argv[1], "--remove-work=", 14) == 0) return remove_work(argv[1] + 14);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const TreeLine line = parse_tree_line(args);
  switch (line.action) {
    case TreeLine::Action::help:
      return show(tree_usage().c_str());
    case TreeLine::Action::version:
      return show(version_line);
    case TreeLine::Action::usage_error:
      platform::message("%s: %s\nTry '%s --help' for more information.\n", program_name, line.error.c_str(),
                        program_name);
      return 2;
    case TreeLine::Action::run:
      break;
  }
  // A write to a job that has gone fails with EPIPE rather than ending the run.
  signal(SIGPIPE, SIG_IGN);
  return run_tree(line);
}
