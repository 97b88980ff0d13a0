// SPDX-License-Identifier: MIT
#include "tree/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tree {

namespace {

// Runs programs by fork and execve and collects what they print. spawn makes close-on-exec pipes,
// start_child puts them on the child's standard streams, and the parent keeps only its own ends.
// capture reads the output to its end before it waits, as a child blocked on a full pipe would not
// exit. The pointer arrays borrow from the settings' strings and are built before fork, because
// the child may not allocate.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> p(strings.size() + 1, nullptr);
  std::transform(strings.begin(), strings.end(), p.begin(), [](const std::string& s) { return const_cast<char*>(s.c_str()); });
  return p;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void start_child(const SpawnSettings& s, int parent, int in_read, int out_write, char** argv, char** envp) {
  // execve resets handled signals by itself but leaves ignored ones ignored, so a SIGPIPE set to
  // SIG_IGN would carry over unless listed here.
  for (int sig : s.default_signals) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent that died before prctl took effect sends no signal; the changed parent id shows it.
  if (getppid() != parent) _exit(127);
  if (s.own_group) setpgid(0, 0);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // The copy dup2 makes is not close-on-exec, so it outlives execve while the pipe's original
  // descriptor closes.
  if (dup2(in_read >= 0 ? in_read : null_fd, STDIN_FILENO) < 0) _exit(127);
  if (out_write >= 0 && dup2(out_write, STDOUT_FILENO) < 0) _exit(127);
  for (int fd : s.inherited) fcntl(fd, F_SETFD, 0);
  if (s.cwd >= 0 && fchdir(s.cwd) < 0) _exit(127);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

Spawned spawn(const SpawnSettings& s) {
  std::vector<char*> argv = pointers(s.argv);
  std::vector<char*> envp = pointers(s.env);
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  Spawned child;
  if (s.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) < 0) return child;
  if (s.stdout_pipe && pipe2(out_pipe, O_CLOEXEC) < 0) {
    // close may overwrite errno, which the caller reads when pid is -1.
    const int err = errno;
    if (in_pipe[0] >= 0) close(in_pipe[0]), close(in_pipe[1]);
    errno = err;
    return child;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) start_child(s, parent, in_pipe[0], out_pipe[1], argv.data(), envp.data());
  const int err = errno;
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  // While this process held the write end, a read of the child's output would never reach its end.
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (pid < 0) {
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    errno = err;
    return child;
  }
  child.pid = pid;
  child.in = in_pipe[1];
  child.out = out_pipe[0];
  return child;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Captured capture(const SpawnSettings& s) {
  Captured c;
  const Spawned child = spawn(s);
  if (child.pid < 0) return c;
  char block[4096];
  for (;;) {
    const ssize_t got = read(child.out, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    c.out.append(block, static_cast<std::size_t>(got));
  }
  close(child.out);
  c.status = wait_status(child.pid);
  return c;
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry means the current folder: "/bin:" tries /bin, then ".".
    if (dir.empty()) dir = ".";
    std::string candidate = dir;
    candidate.append("/").append(name);
    struct stat st {};
    // Folders can pass the X_OK test too, hence the check for a regular file.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

std::vector<std::string> environment(const std::vector<std::string>& drop, const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const std::string& d : drop) dropped = dropped || name == d;
    if (!dropped) env.emplace_back(entry);
  }
  // Nothing is replaced here: a variable set anew must also be in `drop`, or it appears twice.
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

}  // namespace tree
