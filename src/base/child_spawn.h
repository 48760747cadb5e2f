#pragma once

// Starting child programs without a shell: the pipes that feed them and the
// spawn itself, shared by everything that supervises a child process.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

// Closes a descriptor that may already be closed (-1) and marks it closed.
void close_child_fd(int& fd);

// A close-on-exec pipe whose ends sit above the standard streams, so a
// child's dup2 onto 0, 1 and 2 never meets one of our own ends. Throws
// std::system_error ("pipe") and leaves nothing open on failure.
void make_child_pipe(int ends[2]);

// The exit code of a wait status; a signal gives its negated number.
int child_exit_code(int wait_status);

enum class ChildGroup {
  inherit,      // the caller's process group and session
  own_group,    // a new process group (terminal signals stay with the caller)
  own_session,  // a new session: no controlling terminal at all
};

// Keeps a credential of this process out of the environment its children
// inherit: every entry of this name, and with withhold_environment_value
// every entry holding exactly this value (a password of the configuration
// an operator also exported). A child given an environment of its own gets
// what it was given. Safe from any thread; what is withheld stays withheld.
void withhold_environment_name(std::string_view name);
void withhold_environment_value(std::string_view value);

// This process's environment as its children inherit it: "KEY=value"
// entries, without what is withheld.
std::vector<std::string> inherited_environment();

// Whether a "KEY=value" entry is withheld: one that a child given an
// environment of its own, picked from ours, must not get either.
bool environment_entry_withheld(std::string_view entry);

struct ChildSpawn {
  std::vector<std::string> argv;  // argv[0] is the program unless `program` names it
  std::string program;            // the file to run, when argv[0] only names it
  bool search_path = false;       // look the program up on PATH
  // "KEY=value" entries; null means this process's environment without
  // what is withheld (inherited_environment).
  const std::vector<std::string>* environment = nullptr;
  std::filesystem::path cwd;  // empty: the caller's
  int stdin_fd = -1;          // -1 inherits the caller's stream
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Further descriptors the child holds, as 3, 4, ... in this order.
  std::vector<int> further_fds;
  ChildGroup group = ChildGroup::inherit;
  // A signal the child gets when the thread that started it ends, be it on
  // its own or with the whole process, even one killed outright: 0 for none.
  // It is set before the child's program runs, so no child whatever its
  // program outlives that thread; one whose parent is already gone when it
  // would be set ends at once. Start such a child from a thread that lives
  // at least as long as the child should.
  int parent_death_signal = 0;
};

// Starts the child with an empty signal mask, every signal at its default
// action and no descriptor of ours but its three standard streams (those
// given, else the caller's) and the further ones. Answers 0 and sets `pid`,
// or the errno of the failed start; the caller's errno is left as it was.
int spawn_child(const ChildSpawn& request, pid_t& pid);

}  // namespace tf
