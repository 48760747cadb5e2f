#include "runtime/logging.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/outliving_threads.h"
#include "base/utf8_check.h"
#include "runtime/config.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds LISTENER_LINGER{2};

}  // namespace

std::string format_log_line(const LogRecord& record) {
  // Records come in bursts within one second; the local-time conversion is
  // the costly part, so each thread keeps its last one.
  thread_local std::time_t cached_second = -1;
  thread_local char stamp[32] = "0000-00-00 00:00:00";
  std::time_t seconds = static_cast<std::time_t>(std::floor(record.created));
  if (seconds != cached_second) {
    std::tm parts{};
    if (localtime_r(&seconds, &parts) != nullptr)
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    cached_second = seconds;
  }
  std::string line;
  std::string_view level = log_level_name(record.level);
  line.reserve(std::strlen(stamp) + level.size() + record.logger.size() + record.message.size() + 8);
  line.append(stamp).append(" [").append(level).append("] ").append(record.logger).append(": ");
  if (is_valid_utf8(record.message)) {
    line.append(record.message);
  } else {
    line.append(replace_invalid_utf8(record.message));
  }
  return line;
}

// Whether the console can take bytes before the deadline (on the system
// clock's monotonic seconds: the wait is the kernel's, in real time). An
// error of the poll (a pipe without reader) is left to the write to tell.
bool ConsoleLogOutput::wait_for_room(double deadline) const {
  while (true) {
    const double left_ms = std::ceil((deadline - system_clock().monotonic()) * 1000.0);
    const int wait_ms = static_cast<int>(std::clamp(left_ms, 0.0, static_cast<double>(INT_MAX)));
    pollfd console{fd_, POLLOUT, 0};
    const int ready = ::poll(&console, 1, wait_ms);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    if (ready == 0 && wait_ms == 0) return false;
  }
}

void ConsoleLogOutput::write(std::string_view line) {
  if (!lost_.empty()) return;
  pending_.assign(line).push_back('\n');
  const double deadline = system_clock().monotonic() + std::chrono::duration<double>(stall_limit_).count();
  std::size_t done = 0;
  while (done < pending_.size()) {
    if (!wait_for_room(deadline)) {
      lost_ = fmt::format("it took no line for {} s", stall_limit_.count() / 1000.0);
      return;
    }
    // At most PIPE_BUF at a time: a pipe with room for it takes it without waiting.
    const std::size_t chunk = std::min<std::size_t>(pending_.size() - done, PIPE_BUF);
    const ssize_t wrote = ::write(fd_, pending_.data() + done, chunk);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    const int error = wrote < 0 ? errno : EIO;
    if (error == EINTR) continue;
    // A console whose poll and write disagree is not looked at in a spin.
    if (error == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) return;
    lost_ = std::strerror(error);
    return;
  }
}

RotatingFileLogOutput::RotatingFileLogOutput(fs::path path, long long max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  if (path_.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
  }
  open();
  if (file_ == nullptr) {
    throw std::runtime_error("cannot open log file " + path_.string() + ": " + std::strerror(errno));
  }
}

RotatingFileLogOutput::~RotatingFileLogOutput() {
  close();
}

void RotatingFileLogOutput::open() {
  file_ = std::fopen(path_.c_str(), "abe");
  if (file_ == nullptr) return;
  std::fseek(file_, 0, SEEK_END);
  size_ = std::ftell(file_);
  if (size_ < 0) size_ = 0;
}

void RotatingFileLogOutput::rotate() {
  close();
  std::error_code ec;
  auto numbered = [&](int n) { return fs::path(path_.string() + "." + std::to_string(n)); };
  for (int i = backup_count_ - 1; i >= 1; --i) {
    fs::path source = numbered(i);
    if (!fs::exists(source, ec)) continue;
    fs::remove(numbered(i + 1), ec);
    fs::rename(source, numbered(i + 1), ec);
  }
  fs::remove(numbered(1), ec);
  fs::rename(path_, numbered(1), ec);
  open();
}

void RotatingFileLogOutput::write(std::string_view line) {
  long long bytes = static_cast<long long>(line.size()) + 1;
  // An empty file is never rotated, so a line longer than the limit cannot
  // push out every backup in turn.
  if (file_ != nullptr && size_ > 0 && size_ + bytes >= max_bytes_) rotate();
  if (file_ == nullptr) open();
  if (file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  size_ += bytes;
}

void RotatingFileLogOutput::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

void RotatingFileLogOutput::close() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

LoggingRuntime::LoggingRuntime(std::vector<std::unique_ptr<LogOutput>> outputs, size_t queue_capacity)
    : outputs_(std::move(outputs)),
      lost_told_(outputs_.size(), false),
      ring_(std::max(queue_capacity, size_t{1})) {}

LoggingRuntime::~LoggingRuntime() {
  stop();
}

void LoggingRuntime::emit(LogRecord&& record) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (count_ + in_flight_ >= ring_.size() || stopped_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ring_[(head_ + count_) % ring_.size()] = std::move(record);
    ++count_;
    // Only a sleeping listener needs the (costly) wake-up.
    wake = listener_waiting_;
    listener_waiting_ = false;
  }
  if (wake) ready_.notify_one();
}

void LoggingRuntime::start() {
  std::lock_guard stop_lock(stop_mutex_);
  if (listener_.joinable() || stopped_) return;
  listener_ = start_thread("log listener", [this] {
    // A console without reader answers EPIPE here whatever the process does with the signal.
    sigset_t broken_pipe;
    ::sigemptyset(&broken_pipe);
    ::sigaddset(&broken_pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
    listen();
  });
}

void LoggingRuntime::write_line(const std::string& line) {
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    try {
      outputs_[i]->write(line);
    } catch (...) {
      // A failing output must not end the listener; the other outputs go on.
    }
    if (!lost_told_[i] && !outputs_[i]->lost().empty()) tell_lost(i);
  }
}

// The other outputs say once why this one took its last line.
void LoggingRuntime::tell_lost(std::size_t output) {
  lost_told_[output] = true;
  LogRecord record;
  record.created = system_clock().wall();
  record.level = LogLevel::warning;
  record.logger = "Tumbleforge";
  record.message = fmt::format("Console output lost ({}); the log file goes on", outputs_[output]->lost());
  const std::string line = format_log_line(record);
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    if (i == output || !outputs_[i]->lost().empty()) continue;
    try {
      outputs_[i]->write(line);
    } catch (...) {
    }
  }
}

void LoggingRuntime::listen() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (count_ == 0) {
      if (stopping_) break;
      lock.unlock();
      for (auto& output : outputs_) output->flush();
      lock.lock();
      auto has_work = [this] { return count_ > 0 || stopping_; };
      // Linger before sleeping: records that arrive meanwhile are picked up
      // by the timeout, so a steady stream never makes the producers pay for
      // a wake-up. Only a listener that sleeps for good is woken by them.
      if (!ready_.wait_for(lock, LISTENER_LINGER, has_work)) {
        listener_waiting_ = true;
        ready_.wait(lock, has_work);
        listener_waiting_ = false;
      }
      continue;
    }
    // Take everything queued in one go and read it in place: the slots stay
    // reserved until written, so the queue never holds more than its
    // capacity, and the producers, not this thread, free the old messages
    // when they reuse the slots (which keeps their allocations cheap).
    const size_t first = head_;
    const size_t taken = count_;
    head_ = (head_ + taken) % ring_.size();
    count_ = 0;
    in_flight_ = taken;
    lock.unlock();
    for (size_t i = 0; i < taken; ++i) write_line(format_log_line(ring_[(first + i) % ring_.size()]));
    lock.lock();
    in_flight_ = 0;
  }
}

void LoggingRuntime::stop() {
  std::lock_guard stop_lock(stop_mutex_);
  if (stopped_) return;
  if (log_sink() == this) set_log_sink(nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  if (listener_.joinable()) {
    listener_.join();
  } else {
    listen();  // never started: write what was queued on this thread
  }
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  for (auto& output : outputs_) {
    output->flush();
    output->close();
  }
}

fs::path log_file_path(const ServerConfig& config, const fs::path& log_dir) {
  fs::path file(config.log_file);
  return file.is_absolute() ? file : log_dir / file;
}

std::unique_ptr<LoggingRuntime> configure_logging(const ServerConfig& config, const fs::path& log_dir) {
  fs::create_directories(log_dir);
  std::vector<std::unique_ptr<LogOutput>> outputs;
  if (config.log_console) outputs.push_back(std::make_unique<ConsoleLogOutput>(STDERR_FILENO));
  long long max_bytes = std::max<long long>(MIN_LOG_ROTATE_BYTES, config.log_max_bytes);
  int backups = std::max(1, static_cast<int>(config.log_backup_count));
  outputs.push_back(
      std::make_unique<RotatingFileLogOutput>(log_file_path(config, log_dir), max_bytes, backups));
  size_t capacity =
      std::max<size_t>(MIN_LOG_QUEUE_CAPACITY,
                       static_cast<size_t>(std::max(0LL, static_cast<long long>(config.log_queue_capacity))));
  auto runtime = std::make_unique<LoggingRuntime>(std::move(outputs), capacity);
  set_log_level(parse_log_level(config.log_level).value_or(LogLevel::info));
  runtime->start();
  set_log_sink(runtime.get());
  return runtime;
}

}  // namespace tf
