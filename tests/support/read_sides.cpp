/*
 * Plays the reading side of a pipe or a pseudo-terminal, so that a test can see what was written
 * to it and choose when nobody reads. Reads do not block: read_now() drains what is there into one
 * growing text, read_until() repeats that against a deadline, and shows() and read_to_the_end()
 * are conditions on top of it. The functions at the end put a socket or another obstacle at a path
 * and check that it is still there.
 */
#include "support/read_sides.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace tf::test {
namespace fs = std::filesystem;

namespace {

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Anything already at the path is used as it is; a pipe is made only when nothing is there. With
// open_now false no descriptor is opened, so a writer finds no reader here until start_reading().
ReadSide ReadSide::pipe(const fs::path& path, bool open_now) {
  ReadSide side;
  side.path_ = path;
  side.is_pipe_ = true;
  std::error_code ignored;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && ::mkfifo(path.c_str(), 0600) != 0) return side;
  side.made_ = !open_now || side.start_reading();
  return side;
}

ReadSide ReadSide::terminal() {
  ReadSide side;
  side.fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (side.fd_ < 0 || ::grantpt(side.fd_) != 0 || ::unlockpt(side.fd_) != 0) return side;
  const char* name = ::ptsname(side.fd_);
  if (name == nullptr) return side;
  side.path_ = name;
  // The terminal's own side is kept open here: on Linux, reads on the master fail with EIO once
  // the last holder has closed it.
  side.held_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (side.held_ < 0) return side;
  // Raw mode passes bytes through unchanged; otherwise the terminal could turn "\n" into "\r\n".
  termios raw{};
  if (::tcgetattr(side.held_, &raw) != 0) return side;
  ::cfmakeraw(&raw);
  if (::tcsetattr(side.held_, TCSANOW, &raw) != 0) return side;
  ::fcntl(side.fd_, F_SETFL, ::fcntl(side.fd_, F_GETFL) | O_NONBLOCK);
  // Reached only when each step has worked. After an early return the destructor still closes what
  // was opened.
  side.made_ = true;
  return side;
}

// The source is left with -1 for both descriptors, so its destructor closes nothing.
ReadSide::ReadSide(ReadSide&& other) noexcept
    : path_(std::move(other.path_)),
      made_(other.made_),
      is_pipe_(other.is_pipe_),
      fd_(std::exchange(other.fd_, -1)),
      held_(std::exchange(other.held_, -1)),
      ended_(other.ended_),
      text_(std::move(other.text_)) {}

ReadSide::~ReadSide() {
  if (fd_ >= 0) ::close(fd_);
  if (held_ >= 0) ::close(held_);
}

const std::string& ReadSide::read_now() {
  if (fd_ < 0) return text_;
  char chunk[4096];
  while (true) {
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      text_.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 means that no writer holds the pipe, whether none has come yet or the last has
    // left. A writer that opens it later turns this back to false, as the read then fails with
    // EAGAIN.
    ended_ = got == 0 && is_pipe_;
    return text_;
  }
}

// The condition is tested at least once, even with 0 seconds, and sees all the text so far. With
// the descriptor closed, poll ignores the negative number and just waits its 10 ms.
const std::string& ReadSide::read_until(const std::function<bool(const std::string&)>& done, double seconds) {
  const double until = seconds_now() + seconds;
  while (!done(read_now()) && seconds_now() < until) {
    pollfd ready{fd_, POLLIN, 0};
    ::poll(&ready, 1, 10);
    // A pipe at its end (no writer yet, or none left) answers at once: not in a spin.
    if (ended_) ::usleep(10'000);
  }
  return text_;
}

// Text that came before the call counts as well.
bool ReadSide::shows(const std::string& text, double seconds) {
  return read_until([&](const std::string& came) { return came.find(text) != std::string::npos; }, seconds)
             .find(text) != std::string::npos;
}

bool ReadSide::read_to_the_end(double seconds) {
  // read_now() leaves the flag alone once the descriptor is closed, so an old end would otherwise
  // be reported again. A pipe that no writer has opened yet counts as ended at once.
  ended_ = false;
  read_until([this](const std::string&) { return ended_; }, seconds);
  return ended_;
}

void ReadSide::stop_reading() {
  // Takes in what the pipe still holds, which closing the last reader could discard.
  read_now();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ReadSide::start_reading() {
  // O_NONBLOCK lets the open succeed with no writer present.
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return fd_ >= 0;
}

}  // namespace tf::test

namespace tf::test {

bool plant_socket_at(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  // A socket's name is short: it is bound through the folder's descriptor, whatever the folder's path.
  const int folder =
      ::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const std::string name = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  bool bound = false;
  // Strictly less leaves room for the closing NUL; a longer name is not bound and the answer is
  // false.
  if (fd >= 0 && name.size() < sizeof address.sun_path) {
    std::strcpy(address.sun_path, name.c_str());
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  // The socket's entry stays in the folder after the close, with nobody listening behind it.
  if (fd >= 0) ::close(fd);
  ::close(folder);
  return bound;
}

bool plant_in_the_way(const std::filesystem::path& path, const InTheWayOfAStream& thing,
                      const std::filesystem::path& canary) {
  return thing.planted ? plant_at(path, *thing.planted, canary) : plant_socket_at(path);
}

bool in_the_way_untouched(const std::filesystem::path& path, const InTheWayOfAStream& thing,
                          const std::filesystem::path& canary) {
  if (thing.planted) return plant_untouched(path, *thing.planted, canary);
  struct stat info {};
  // For a socket only the type of the entry is checked; the canary plays no part.
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace tf::test
