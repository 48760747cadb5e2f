#include "base/child_spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

extern char** environ;

namespace tf {

void close_child_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void make_child_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  int error = 0;
  for (int i = 0; i < 2; ++i) {
    if (ends[i] > 2) continue;
    const int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0 && error == 0) error = errno;
    ::close(ends[i]);
    ends[i] = moved;
  }
  if (ends[0] < 0 || ends[1] < 0) {
    close_child_fd(ends[0]);
    close_child_fd(ends[1]);
    throw std::system_error(error != 0 ? error : EMFILE, std::generic_category(), "pipe");
  }
}

namespace {

struct WithheldEnvironment {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> values;
};

// Never destroyed: a child may be started while the process exits.
WithheldEnvironment& withheld() {
  static WithheldEnvironment* const instance = new WithheldEnvironment;
  return *instance;
}

}  // namespace

void withhold_environment_name(std::string_view name) {
  if (name.empty()) return;
  WithheldEnvironment& w = withheld();
  std::lock_guard lock(w.mutex);
  w.names.emplace(name);
}

void withhold_environment_value(std::string_view value) {
  if (value.empty()) return;
  WithheldEnvironment& w = withheld();
  std::lock_guard lock(w.mutex);
  w.values.emplace(value);
}

namespace {

bool withheld_locked(const WithheldEnvironment& w, std::string_view entry) {
  const std::size_t equals = entry.find('=');
  return equals != std::string_view::npos &&
         (w.names.contains(entry.substr(0, equals)) || w.values.contains(entry.substr(equals + 1)));
}

}  // namespace

bool environment_entry_withheld(std::string_view entry) {
  WithheldEnvironment& w = withheld();
  std::lock_guard lock(w.mutex);
  return withheld_locked(w, entry);
}

std::vector<std::string> inherited_environment() {
  WithheldEnvironment& w = withheld();
  std::lock_guard lock(w.mutex);
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!withheld_locked(w, *entry)) entries.emplace_back(*entry);
  }
  return entries;
}

int child_exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1;
}

namespace {

// The argument and environment vectors of one start, owning their text.
struct SpawnVectors {
  explicit SpawnVectors(const ChildSpawn& request)
      : program(request.program.empty() ? request.argv.front() : request.program),
        args(request.argv),
        entries(request.environment != nullptr ? *request.environment : inherited_environment()) {
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  std::string program;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> entries;
  std::vector<char*> envp;
  char** env = nullptr;
};

// The first descriptor the child does not keep.
int first_closed_fd(const ChildSpawn& request) {
  return 3 + static_cast<int>(request.further_fds.size());
}

int spawn_with_posix_spawn(const ChildSpawn& request, const std::vector<int>& further, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stdin_fd, 0);
  if (request.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, 1);
  if (request.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, 2);
  for (std::size_t i = 0; i < further.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, further[i], 3 + static_cast<int>(i));
  // Whatever another thread opened without close-on-exec stays with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed_fd(request));
  if (!request.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.cwd.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.group == ChildGroup::own_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (request.group == ChildGroup::own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  if (request.group == ChildGroup::own_group) posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  SpawnVectors vectors(request);
  pid_t child = -1;
  const char* program = vectors.program.c_str();
  const int error =
      request.search_path
          ? ::posix_spawnp(&child, program, &actions, &attributes, vectors.argv.data(), vectors.env)
          : ::posix_spawn(&child, program, &actions, &attributes, vectors.argv.data(), vectors.env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error == 0) pid = child;
  return error;
}

// The paths to try for the program, in order: argv[0] itself, or looked up
// on this process's PATH as posix_spawnp does.
std::vector<std::string> program_candidates(const ChildSpawn& request) {
  const std::string& program = request.program.empty() ? request.argv.front() : request.program;
  if (!request.search_path || program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t from = 0;
  while (true) {
    const std::size_t end = std::min(directories.find(':', from), directories.size());
    const std::string_view directory = directories.substr(from, end - from);
    candidates.push_back((directory.empty() ? std::string(".") : std::string(directory)) + "/" + program);
    if (end == directories.size()) break;
    from = end + 1;
  }
  return candidates;
}

// Puts `from` on the standard stream `to`; a descriptor already there loses
// its close-on-exec flag instead.
bool place_stream(int from, int to) {
  if (from < 0) return true;
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// Every descriptor from `first` on closes on exec, whatever its flag: one
// another thread opened without it never reaches the child. The report pipe
// stays open to the exec, as it must. Where the kernel has no such call,
// each is closed up to the process's limit.
void close_inherited_descriptors(int first, int report) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit limit {};
  const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
  for (int fd = first; static_cast<rlim_t>(fd) < end && fd < std::numeric_limits<int>::max(); ++fd) {
    if (fd != report) ::close(fd);
  }
}

// Puts the further descriptors on 3, 4, ...; each comes from above them all.
bool place_further(const std::vector<int>& further) {
  for (std::size_t i = 0; i < further.size(); ++i) {
    if (::dup2(further[i], 3 + static_cast<int>(i)) < 0) return false;
  }
  return true;
}

// The child between vfork and exec. It borrows the parent's memory while the
// calling thread waits and the others run on, so it makes system calls only
// and writes nothing of the parent's: everything else was prepared before.
[[noreturn]] void become_child(const ChildSpawn& request, const SpawnVectors& vectors,
                               const std::vector<std::string>& candidates, const std::vector<int>& further,
                               pid_t parent, int report) {
  int error = 0;
  for (int number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(number, &action, nullptr);  // the C library's own signals refuse; they need nothing
  }
  if (request.group == ChildGroup::own_group && ::setpgid(0, 0) != 0) error = errno;
  if (request.group == ChildGroup::own_session && ::setsid() < 0) error = errno;
  if (error == 0 && ::prctl(PR_SET_PDEATHSIG, request.parent_death_signal) != 0) error = errno;
  // A parent that died before the signal was asked for never sends it: ended here.
  if (error == 0 && ::getppid() != parent) ::_exit(127);
  if (error == 0 && !(place_stream(request.stdin_fd, 0) && place_stream(request.stdout_fd, 1) &&
                      place_stream(request.stderr_fd, 2) && place_further(further)))
    error = errno;
  if (error == 0 && !request.cwd.empty() && ::chdir(request.cwd.c_str()) != 0) error = errno;
  if (error == 0) {
    close_inherited_descriptors(first_closed_fd(request), report);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    // As execvp does: a program found but not runnable is the answer unless another runs.
    bool denied = false;
    for (const std::string& candidate : candidates) {
      ::execve(candidate.c_str(), vectors.argv.data(), vectors.env);
      if (errno == EACCES) denied = true;
      error = errno;
    }
    if (denied) error = EACCES;
  }
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The parent-death signal can only be set by the child itself, before its
// program runs, which posix_spawn offers no step for. A vfork copies nothing
// of the parent, so a server with a large map starts a child as fast; the
// child's failure comes back over a pipe that its exec closes.
int spawn_with_vfork(const ChildSpawn& request, const std::vector<int>& further, pid_t& pid) {
  const SpawnVectors vectors(request);
  const std::vector<std::string> candidates = program_candidates(request);
  int report[2];
  try {
    make_child_pipe(report);
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  // The child's write end sits above the further descriptors' places.
  if (report[1] < first_closed_fd(request)) {
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, first_closed_fd(request));
    const int error = errno;
    close_child_fd(report[1]);
    if (moved < 0) {
      close_child_fd(report[0]);
      return error;
    }
    report[1] = moved;
  }
  const pid_t parent = ::getpid();
  // No handler of ours may run in the child, on the borrowed stack, before
  // it has reset them all.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::vfork();
  if (child == 0) become_child(request, vectors, candidates, further, parent, report[1]);
  const int start_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close_child_fd(report[1]);
  if (child < 0) {
    close_child_fd(report[0]);
    return start_error;
  }
  // The write end closes on exec: nothing to read means the program runs.
  int error = 0;
  ssize_t got = -1;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close_child_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return error != 0 ? error : ECHILD;
  }
  pid = child;
  return 0;
}

// Copies of the further descriptors above all their places in the child,
// so that placing one never overwrites another still to be placed.
int lift_further_fds(const ChildSpawn& request, std::vector<int>& lifted) {
  for (const int fd : request.further_fds) {
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, first_closed_fd(request));
    if (high < 0) return errno;
    lifted.push_back(high);
  }
  return 0;
}

}  // namespace

int spawn_child(const ChildSpawn& request, pid_t& pid) {
  if (request.argv.empty()) return EINVAL;
  // The vfork child runs on this thread's errno, and its refused steps set it.
  const int caller_errno = errno;
  std::vector<int> further;
  int error = 0;
  try {
    further.reserve(request.further_fds.size());
    error = lift_further_fds(request, further);
    if (error == 0) {
      error = request.parent_death_signal != 0 ? spawn_with_vfork(request, further, pid)
                                               : spawn_with_posix_spawn(request, further, pid);
    }
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  for (int& fd : further) close_child_fd(fd);
  errno = caller_errno;
  return error;
}

}  // namespace tf
