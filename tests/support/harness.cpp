/*
 * Gives tests their surroundings: scratch folders, captured logs, limited or full disks, and files
 * swapped without a change of size or modification time. The classes change process or system
 * state in their constructors and put it back in their destructors, so objects that change the
 * same state must end in the reverse order of their making. The free functions mostly poll with a
 * bound, or ask the kernel through a socket, a pipe or /proc.
 */
#include "support/harness.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/outliving_threads.h"

namespace tf::test {
namespace fs = std::filesystem;

TempRoot::TempRoot() {
  static std::atomic<int> counter{0};
  const char* base = std::getenv("TF_TEST_TMP");
  fs::path parent = base ? fs::path(base) : fs::temp_directory_path() / "tumbleforge-tests";
  std::random_device rd;
  // The process id separates test processes running at once, the counter separates roots within
  // one, and the random part avoids folders left by an earlier process with the same id.
  path_ = parent / ("root-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                    std::to_string(rd() % 100000));
  fs::create_directories(path_);
}

TempRoot::~TempRoot() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

fs::path TempRoot::write(const std::string& relative, const std::string& contents) const {
  fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << contents;
  return target;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool take_held_pipe(const fs::path& pipe) {
  // Opening the read end releases a writer blocked in its own open. O_NONBLOCK lets this open
  // return even when no writer has come yet.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return false;
  char buffer[4096];
  bool taken = false;
  bool ended = false;
  // With a writer on it an empty pipe reads as "try again"; it reads as its end only once none is.
  for (int i = 0; i < 1000 && !ended; ++i) {
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    if (got > 0) {
      taken = true;
    } else if (got == 0 && taken) {
      // A read of zero before any data means that no writer is there yet, so it counts as the end
      // only after something was taken. Otherwise the loop sleeps, up to 1000 times 10 ms.
      ended = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::close(reader);
  return ended;
}

bool outliving_threads_back_to(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (outliving_threads() > count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Fewer than `count` ends the wait too, but gives false.
  return outliving_threads() == count;
}

const char* kept_times_name(KeptTimes how) {
  return how == KeptTimes::renamed_over ? "renamed over" : "rewritten in place";
}

namespace {

std::int64_t changed_ns(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
  return static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
}

}  // namespace

void replace_keeping_times(const fs::path& path, const std::string& contents, KeptTimes how) {
  if (fs::file_size(path) != contents.size()) throw std::invalid_argument("replacement of another size");
  const fs::file_time_type modified = fs::last_write_time(path);
  fs::path target = path;
  if (how == KeptTimes::renamed_over) {
    // The new contents get a file of their own beside the old one, and the rename at the end swaps
    // it in as a whole.
    target += ".new";
  } else {
    // The change time comes from a coarse clock: a rewrite in the same tick
    // would carry the same one.
    const fs::path probe = path.string() + ".probe";
    // The probe lies in the same folder, so its change time comes from the same file system. Once
    // a fresh write to it is stamped later than the file, a rewrite of the file will be as well.
    const std::int64_t before = changed_ns(path);
    for (int i = 0; i < 3000; ++i) {
      std::ofstream(probe, std::ios::binary | std::ios::trunc) << 'x';
      if (changed_ns(probe) > before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::remove(probe);
  }
  {
    // The inner block closes the stream before the time is set back; a later flush would stamp the
    // file with the present again.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  fs::last_write_time(target, modified);
  if (how == KeptTimes::renamed_over) fs::rename(target, path);
}

// The previous sink and level are read in the initializers, before the body replaces them, so the
// destructor can restore both.
LogCapture::LogCapture(LogLevel level) : previous_(log_sink()), previous_level_(log_level()) {
  set_log_level(level);
  set_log_sink(this);
}

LogCapture::~LogCapture() {
  set_log_sink(previous_);
  set_log_level(previous_level_);
}

void LogCapture::emit(LogRecord&& record) {
  // Records may arrive from several threads; the readers take the same mutex and return copies,
  // which stay valid after a later emit or clear.
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(const std::string& text) const {
  // count() takes the mutex, which is not recursive, so it must not be held here.
  return count(text) > 0;
}

size_t LogCapture::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& r : records_)
    if (r.message.find(text) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

int free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at zero, so bind picks a free one and getsockname tells which. The socket is
  // closed before returning, so nothing reserves the port for the caller.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// SIGXFSZ is ignored before the limit drops, since its default action would end the process at the
// first write past it.
FileSizeLimit::FileSizeLimit(unsigned long long bytes) : signal_before_(std::signal(SIGXFSZ, SIG_IGN)) {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  soft_before_ = limit.rlim_cur;
  hard_before_ = limit.rlim_max;
  // Lowering just the soft limit lets the destructor raise it again without privileges.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit limit {};
  limit.rlim_cur = static_cast<rlim_t>(soft_before_);
  limit.rlim_max = static_cast<rlim_t>(hard_before_);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // The signal's old handling comes back after the limit, so no write meets the low limit with the
  // signal active.
  std::signal(SIGXFSZ, signal_before_);
}

SmallFilesystem::SmallFilesystem(const fs::path& at, const std::string& size) : at_(at) {
  std::error_code ignored;
  fs::create_directories(at, ignored);
  mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

SmallFilesystem::~SmallFilesystem() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallFilesystem::resize(const std::string& size) {
  // MS_REMOUNT changes the size of the mounted tmpfs in place and keeps its files.
  if (mounted_) ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, ("size=" + size).c_str());
}

void SmallFilesystem::fill() {
  // O_APPEND makes a second fill, say after a resize, go on at the end of the filler instead of
  // overwriting it.
  const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, '\0');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // What is left is less than a block.
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

bool holds_removed_file(const fs::path& path) {
  std::error_code ec;
  // How the kernel names the target of a descriptor whose file was removed.
  const std::string removed =
      (fs::canonical(path.parent_path(), ec) / path.filename()).string() + " (deleted)";
  // Each entry here is a link to what an open descriptor refers to. One that cannot be read gives
  // an empty path, which matches nothing.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable).string() == removed) return true;
  }
  return false;
}

fs::path binary_dir() {
  return TF_BINARY_DIR;
}
fs::path source_dir() {
  return TF_SOURCE_DIR;
}

}  // namespace tf::test
