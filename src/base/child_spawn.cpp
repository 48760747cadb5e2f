#include "base/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

int child_exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1;
}

int spawn_child(const ChildSpawn& request, pid_t& pid) {
  if (request.argv.empty()) return EINVAL;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stdin_fd, 0);
  if (request.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, 1);
  if (request.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, 2);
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

  std::vector<std::string> args = request.argv;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  std::vector<char*> envp;
  char** env = environ;
  if (request.environment != nullptr) {
    entries = *request.environment;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t child = -1;
  const int error = request.search_path
                        ? ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), env)
                        : ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error == 0) pid = child;
  return error;
}

}  // namespace tf
