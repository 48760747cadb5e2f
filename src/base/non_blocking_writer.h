#pragma once

// Writing to a descriptor whose reader may stop taking bytes (a console, a
// pipe to another process) without ever waiting for it. The flag that would
// make a shared description non-blocking reaches every process that holds
// it, so a pipe or terminal is written through a description of our own.

#include <sys/types.h>

#include <cstddef>

namespace tf {

// A description of our own, non-blocking, of the pipe or terminal on `fd`,
// closing on exec: a write on it that finds no room returns instead of
// waiting, while the flag on the shared one would reach every process that
// shares it. -1 for anything else, or when it cannot be opened.
int open_console_without_waiting(int fd);

// One descriptor written without waiting: a pipe or terminal through a
// description of its own, a socket by sends that do not wait, a regular file
// as it is (it has no reader to wait for), anything else only once a poll
// says it has room, and then at most what a pipe takes whole.
class NonBlockingWriter {
 public:
  enum class Look {
    same,     // the descriptor looked at last time
    changed,  // another one (or the first look): what was meant for the old one is void
    missing,  // nothing open on that number
  };

  NonBlockingWriter() = default;
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // Looks at what `fd` is now, and writes to it from now on.
  Look look(int fd);
  // Bytes written; 0 when there is no room now; minus the errno.
  long try_write(const char* data, std::size_t size) const;
  // The descriptor to poll for room.
  int poll_fd() const { return own_fd_ >= 0 ? own_fd_ : fd_; }

 private:
  enum class Way { own_description, socket, polled, direct };

  int fd_ = -1;
  bool seen_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  Way way_ = Way::polled;
  int own_fd_ = -1;
};

}  // namespace tf
