#include "tests/harness.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "driver/driver.h"

TempDir::TempDir() {
  char name[] = "/tmp/tarnXXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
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
  put16(10, static_cast<std::uint16_t>(y2));
  h[65] = 1;
  put16(66, bplin);
  return h;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const ProgramOptions& options) {
  TempDir capture;
  std::string out_path = capture / "stdout";
  std::string err_path = capture / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(120);
    dup2(out, 1);
    dup2(options.merge_streams ? out : err, 2);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{options.file_size_limit, options.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
    for (const std::string& var : options.env) putenv(const_cast<char*>(var.c_str()));
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(121);
  }
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  RunResult r;
  r.max_rss_kb = usage.ru_maxrss;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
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
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

RunResult run_in_process(const std::vector<std::string>& args, const std::string& cwd) {
  TempDir capture;
  std::vector<std::string> storage{"tarnconv"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto home = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  RunResult r;
  {
    Redirect out(stdout, capture / "stdout");
    Redirect err(stderr, capture / "stderr");
    r.status = run_tarnconv(static_cast<int>(storage.size()), argv.data());
  }
  std::filesystem::current_path(home);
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
