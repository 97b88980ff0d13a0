// SPDX-License-Identifier: MIT
#include "platform/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// The links open() would follow before giving up with ELOOP.
constexpr int max_links = 40;

// The names of the temporary files that exist, where a signal handler can
// reach them: the one piece of state kept at file scope. Each slot is
// claimed (free to filling) and given back (ready to free) by one thread at
// a time; the handler takes the ready ones (ready to removing) and they stay
// taken, since the program is ending. The session makes the table, with the
// room it is asked for, before it installs the handlers, and drops it only
// once they are put back. A slot's name buffer is made for the first thread
// that claims it, before the claim, since a slot being filled must never
// wait on a lock: a handler that interrupted malloc on one thread would wait
// for ever on a slot whose thread waits for malloc's lock. So the run's
// memory grows with the files it has at once, not with its room.
enum SlotState : int { slot_free, slot_filling, slot_ready, slot_removing };
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may use only lock-free atomics");
struct Slot {
  std::atomic<int> state{slot_free};
  char* path = nullptr;  // PATH_MAX bytes once first claimed; set only while filling
};
Slot* slots = nullptr;
int nslots = 0;
// Set by the handler before it looks at the slots: a thread that enters a
// name after the handler went past its slot removes the file itself.
std::atomic<bool> closing{false};

// Set by the first handler to run: a signal that comes meanwhile on another
// thread (each thread that writes past a file-size limit gets its own
// SIGXFSZ) waits there while the first removes the files and ends the
// program.
std::atomic<bool> handling{false};

void remove_temporaries(int sig) {
  if (handling.exchange(true)) {
    for (;;) pause();
  }
  closing.store(true);
  for (int i = 0; i < nslots; ++i) {
    int state = slots[i].state.load();
    // A slot being filled belongs to another thread (this one blocks the
    // signals meanwhile); its name is entered within a system call.
    while (state == slot_filling) state = slots[i].state.load();
    if (state == slot_ready && slots[i].state.compare_exchange_strong(state, slot_removing)) unlink(slots[i].path);
  }
  // The signal, blocked until this handler returns, then takes its default
  // action.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(sig, &default_action, nullptr);
  raise(sig);
}

// A slot of its own for the calling thread, with its name buffer: its
// index; -1 (EMFILE) when all are taken; needs_buffer when the slot found
// has none and `spare` is empty, for the caller to make one and ask again.
// A slot without a buffer takes `spare`.
constexpr int needs_buffer = -2;
int claim_slot(std::unique_ptr<char[]>& spare) {
  for (int i = 0; i < nslots; ++i) {
    int expected = slot_free;
    if (!slots[i].state.compare_exchange_strong(expected, slot_filling)) continue;
    if (slots[i].path != nullptr) return i;
    if (spare == nullptr) {
      slots[i].state.store(slot_free);
      return needs_buffer;
    }
    slots[i].path = spare.release();
    return i;
  }
  errno = EMFILE;
  return -1;
}

void release_slot(int slot) {
  int expected = slot_ready;
  slots[slot].state.compare_exchange_strong(expected, slot_free);  // else a handler took it: the program is ending
}

constexpr uid_t no_user = static_cast<uid_t>(-1);
constexpr gid_t no_group = static_cast<gid_t>(-1);

bool change_owner(int fd, uid_t user, gid_t group) { return fchown(fd, user, group) == 0; }

// Up to and including the last "/", or empty for a name in the current folder.
std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// True when the file or folder `path` is append-only or immutable: such a
// file cannot be replaced, and no entry of such a folder renamed or removed,
// so a temporary file could neither be put in place nor cleared away. False
// where that cannot be told: the writing or the rename then says so.
bool is_locked(const char* path) {
  constexpr auto locks = static_cast<std::uint64_t>(STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE);
  struct statx sx {};
  if (statx(AT_FDCWD, path, 0, STATX_TYPE, &sx) == 0 && (sx.stx_attributes_mask & locks) == locks) {
    return (sx.stx_attributes & locks) != 0;
  }
  // Older kernels, and file systems that report no attributes that way,
  // still answer for the flags themselves.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool locked = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  close(fd);
  return locked;
}

// Fills `name` with characters of [0-9A-Za-z] from the system's random
// bytes, so that no other process can know a temporary name ahead of time.
// Without them (a kernel that has no getrandom, or whose pool is not yet
// ready) the clock, the process and the attempt make a name that O_EXCL
// still keeps safe.
void fill_random(char* name, std::size_t n, int attempt) {
  static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[16];
  if (n > sizeof bytes) n = sizeof bytes;
  if (getrandom(bytes, n, GRND_NONBLOCK) != static_cast<ssize_t>(n)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 32) ^
                      (static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15u) ^
                      reinterpret_cast<std::uintptr_t>(name);
    for (std::size_t i = 0; i < n; ++i, x = x * 6364136223846793005u + 1442695040888963407u) {
      bytes[i] = static_cast<unsigned char>(x >> 56);
    }
  }
  for (std::size_t i = 0; i < n; ++i) name[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
}

// Collisions are rare (62^6 names); a folder that keeps giving one is full
// of such names, or someone is playing with it.
constexpr int name_attempts = 100;
constexpr std::size_t random_chars = 6;

constexpr char access_acl[] = "system.posix_acl_access";

// Blocks the cleanup signals in this thread while it lives.
class Blocked {
 public:
  explicit Blocked(const sigset_t& signals) { pthread_sigmask(SIG_BLOCK, &signals, &before_); }
  ~Blocked() {
    const int saved = errno;
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    errno = saved;
  }
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;

 private:
  sigset_t before_;
};

}  // namespace

OutputSession::OutputSession(int temporaries) : nslots_(std::max(temporaries, 1)) {
  static_assert(std::size(cleanup_signals) == nsignals);
  slots = new Slot[static_cast<std::size_t>(nslots_)];
  nslots = nslots_;
  uid_ = geteuid();
  gid_ = getegid();
  sigemptyset(&signals_);
  for (int sig : cleanup_signals) sigaddset(&signals_, sig);
  struct sigaction action = {};
  action.sa_handler = remove_temporaries;
  action.sa_mask = signals_;
  for (int i = 0; i < nsignals; ++i) {
    // Asked first, so that an ignored signal is never caught meanwhile.
    sigaction(cleanup_signals[i], nullptr, &previous_[i]);
    const bool ignored = (previous_[i].sa_flags & SA_SIGINFO) == 0 && previous_[i].sa_handler == SIG_IGN;
    if (!ignored) installed_[i] = sigaction(cleanup_signals[i], &action, nullptr) == 0;
  }
}

OutputSession::~OutputSession() {
  for (int i = 0; i < nsignals; ++i) {
    if (installed_[i]) sigaction(cleanup_signals[i], &previous_[i], nullptr);
  }
  // A handler already under way on another thread is ending the program
  // and may still be reading the table.
  if (handling.load()) return;
  for (int i = 0; i < nslots; ++i) delete[] slots[i].path;
  delete[] slots;
  slots = nullptr;
  nslots = 0;
}

void OutputFile::find(const std::string& path) {
  discard();
  path_ = path;
  target_ = path;
  exists_ = false;
  way_ = Way::refuse;
  error_ = 0;
  if (path.empty()) {
    error_ = ENOENT;
    return;
  }
  struct stat st {};
  for (int links = 0;; ++links) {
    if (lstat(target_.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        error_ = errno;
      } else if (target_.back() == '/') {
        error_ = EISDIR;  // as open() tells of a file name that ends in "/"
      } else {
        way_ = Way::create;  // a dangling link creates its target
        refuse_locked_folder();
      }
      return;
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == max_links) {
      error_ = ELOOP;
      return;
    }
    char text[PATH_MAX];
    const ssize_t n = readlink(target_.c_str(), text, sizeof text);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof text) {
      error_ = n < 0 ? errno : ENAMETOOLONG;
      return;
    }
    // Relative to the link's folder, as reached: the kernel resolves it so.
    target_ = text[0] == '/' ? std::string(text, static_cast<std::size_t>(n))
                             : folder_of(target_) + std::string(text, static_cast<std::size_t>(n));
  }
  exists_ = true;
  found_ = st;
  if (S_ISDIR(st.st_mode)) {
    error_ = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    way_ = Way::in_place;
  } else if (access(target_.c_str(), W_OK) != 0) {
    error_ = errno;
  } else if (is_locked(target_.c_str())) {
    error_ = EPERM;
  } else {
    way_ = Way::replace;
    const std::string name = folder_of(target_);
    const char* folder_name = name.empty() ? "." : name.c_str();
    // A folder that takes no new file (read-only, or not ours to write)
    // leaves the file to be written where it is, and so does a sticky
    // folder, which lets only the owner of a file, or of the folder (or
    // root), replace it. Known here, before anything is made, so that such
    // a page waits for its turn.
    if (access(folder_name, W_OK) != 0) {
      way_ = Way::in_place;
    } else if (st.st_uid != session_.uid_ && session_.uid_ != 0) {
      struct stat folder {};
      if (stat(folder_name, &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 && folder.st_uid != session_.uid_) {
        way_ = Way::in_place;
      }
    }
    refuse_locked_folder();
  }
}

// A file in an append-only or immutable folder is refused whichever way it
// would be written: its temporary file could not be renamed, nor removed.
void OutputFile::refuse_locked_folder() {
  const std::string name = folder_of(target_);
  if (is_locked(name.empty() ? "." : name.c_str())) {
    way_ = Way::refuse;
    error_ = EPERM;
  }
}

bool OutputFile::is_open_as(int fd) const {
  struct stat open_file {};
  return exists_ && fstat(fd, &open_file) == 0 && found_.st_dev == open_file.st_dev &&
         found_.st_ino == open_file.st_ino;
}

long OutputFile::read_start(void* data, std::size_t n) const {
  if (!exists_ || !S_ISREG(found_.st_mode)) return 0;
  const int fd = ::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Something else may have taken the name since it was looked at: only a
  // regular file is read.
  struct stat st {};
  long got = 0;
  if (fstat(fd, &st) != 0) {
    got = -1;
  } else if (S_ISREG(st.st_mode)) {
    got = read_full_at(fd, data, n, 0);
  }
  const int err = errno;
  close(fd);
  errno = err;
  return got;
}

int OutputFile::open() {
  switch (way_) {
    case Way::refuse:
      errno = error_;
      return -1;
    case Way::in_place:
      return open_in_place();
    case Way::create:
    case Way::replace:
      break;
  }
  // A temporary file that cannot be made (a full disk, a quota, a run being
  // stopped) is a failure: writing the file in place instead would leave it
  // cut if the writing failed as well. A new file is made as open(O_CREAT,
  // 0666) makes one, so that the umask, or the folder's default ACL, decides
  // its access; a replacing one starts as the owner's alone and is given the
  // old file's access before its first byte.
  const int fd = make_temporary(way_ == Way::replace ? 0600 : 0666);
  if (fd < 0) return -1;
  if (way_ == Way::replace && take_old_access(fd) != 0) {
    const int err = errno;
    close(fd);
    discard();
    errno = err;
    return -1;
  }
  return fd;
}

// The owner, group, access ACL and mode of the file replaced, onto `fd`: 0,
// or -1 with errno when the ACL cannot be copied (the file would otherwise
// be open to users the old one kept out, or the reverse).
int OutputFile::take_old_access(int fd) const {
  // Owner and group where the process may set them, before the mode, which
  // a change of owner would strip of its set-id bits. An unprivileged
  // process may still set a group of its own.
  const bool other_user = found_.st_uid != session_.uid_;
  const bool other_group = found_.st_gid != session_.gid_;
  if ((other_user || other_group) &&
      !change_owner(fd, other_user ? found_.st_uid : no_user, other_group ? found_.st_gid : no_group) &&
      other_user && other_group) {
    change_owner(fd, no_user, found_.st_gid);
  }
  if (copy_access_acl(fd) != 0) return -1;
  // The mode last: it sets the ACL's mask to the group bits, which in a file
  // with an ACL are that mask. A file system without modes takes the file
  // all the same.
  fchmod(fd, found_.st_mode & 07777);
  return 0;
}

// The old file's access ACL copied, or, when it has none, the one the
// folder's default ACL gave the new file removed. Nothing to do where the
// file system has no ACLs.
int OutputFile::copy_access_acl(int fd) const {
  char small[512];
  std::vector<char> large;
  const char* value = small;
  ssize_t n = getxattr(target_.c_str(), access_acl, small, sizeof small);
  if (n < 0 && errno == ERANGE) {
    n = getxattr(target_.c_str(), access_acl, nullptr, 0);
    if (n > 0) {
      large.resize(static_cast<std::size_t>(n));
      n = getxattr(target_.c_str(), access_acl, large.data(), large.size());
      value = large.data();
    }
  }
  if (n >= 0) return fsetxattr(fd, access_acl, value, static_cast<std::size_t>(n), 0);
  if (errno == ENOTSUP) return 0;
  if (errno != ENODATA) return -1;
  return fremovexattr(fd, access_acl) == 0 || errno == ENODATA || errno == ENOTSUP ? 0 : -1;
}

int OutputFile::open_in_place() { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666); }

int OutputFile::make_temporary(mode_t mode) {
  const std::size_t name_at = target_.rfind('/') + 1;
  // ".NAME.XXXXXX", the name cut so that it stays within a file name's 255 bytes.
  const std::string pattern = target_.substr(0, name_at) + "." + target_.substr(name_at, 200) + ".XXXXXX";
  if (pattern.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::unique_ptr<char[]> spare;  // freed, if left, once no slot is being filled
  Blocked blocked(session_.signals_);
  int slot = claim_slot(spare);
  while (slot == needs_buffer) {
    spare.reset(new (std::nothrow) char[PATH_MAX]);
    if (spare == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    slot = claim_slot(spare);
  }
  if (slot < 0) return -1;
  // A handler on another thread may have gone past this slot before it was
  // claimed: once it has begun, no temporary file is made, since the
  // process may end before this thread could remove it.
  if (closing.load()) {
    slots[slot].state.store(slot_free);
    errno = EINTR;
    return -1;
  }
  std::memcpy(slots[slot].path, pattern.c_str(), pattern.size() + 1);
  char* random_part = slots[slot].path + pattern.size() - random_chars;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < name_attempts; ++attempt) {
    fill_random(random_part, random_chars, attempt);
    fd = ::open(slots[slot].path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    slots[slot].state.store(slot_free);
    return -1;
  }
  slots[slot].state.store(slot_ready);
  if (closing.load()) unlink(slots[slot].path);
  slot_ = slot;
  return fd;
}

int OutputFile::commit() {
  if (slot_ < 0) return 0;
  Blocked blocked(session_.signals_);
  const int result = rename(slots[slot_].path, target_.c_str());
  const int err = errno;
  if (result != 0) unlink(slots[slot_].path);
  release_slot(slot_);
  slot_ = -1;
  errno = err;
  return result;
}

void OutputFile::discard() {
  if (slot_ < 0) return;
  const int saved = errno;
  {
    Blocked blocked(session_.signals_);
    unlink(slots[slot_].path);
    release_slot(slot_);
    slot_ = -1;
  }
  errno = saved;
}

}  // namespace platform
