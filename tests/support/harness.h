#pragma once

// Shared test harness: a temporary application root, a manual clock, and a
// capture of log records.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace tf::test {

// A fresh folder below the build tree, removed when the object goes away.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }
  // Writes a file below the root (folders made as needed) and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& contents) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// A stalled device for a writer that opens its temporary file anew: a pipe
// at that path holds the open until something reads the pipe. This lets it
// go: it reads the pipe until the writer that was held has written and closed
// it (at most 10 s), so that writer never ends with SIGPIPE. True when it did.
bool take_held_pipe(const std::filesystem::path& pipe);

// Waits, at most 30 s, until no more threads hold an outliving token than
// `count`: one a stop let go ends on its own once what held it answers.
// True when exactly `count` are left.
bool outliving_threads_back_to(int count);

// How another file of the same size and modification time takes a path's
// place: renamed over it (a deploy, `rsync -t`), or written into it with its
// time set back (`cp -p` over an existing file, `tar x`).
enum class KeptTimes { renamed_over, rewritten_in_place };
inline constexpr KeptTimes KEPT_TIMES_CASES[] = {KeptTimes::renamed_over, KeptTimes::rewritten_in_place};
const char* kept_times_name(KeptTimes how);
// Puts `contents`, which must be as long as the file at `path`, in its place
// with the old modification time to the nanosecond. In place it first waits
// (at most a few seconds) for the file system's clock to pass the file's
// change time, so that the rewrite is told apart as it would be later on.
void replace_keeping_times(const std::filesystem::path& path, const std::string& contents, KeptTimes how);

// Installs itself as the log sink for its lifetime and keeps every record.
class LogCapture final : public LogSink {
 public:
  explicit LogCapture(LogLevel level = LogLevel::debug);
  ~LogCapture() override;

  void emit(LogRecord&& record) override;
  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;
  // True when some record's message contains the text.
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  LogSink* previous_;
  LogLevel previous_level_;
};

// A UDP port that nothing on this machine holds right now (0 if none was found).
int free_udp_port();

// The lines of a text, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);

// Holds the process's file size limit low for the life of the object: a
// file's writes past it fail (File too large) as on a full disk, with no
// small filesystem to mount. SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long long soft_before_ = 0;
  unsigned long long hard_before_ = 0;
  void (*signal_before_)(int) = nullptr;
};

// A small filesystem of its own (tmpfs) mounted at a folder for the life
// of the object, where the system lets this process mount one (as root):
// a full disk that a file size limit cannot stand for (what the whole disk
// refuses, or what another process writes there). empty() when it could
// not be mounted: the caller skips its case.
class SmallFilesystem {
 public:
  // `size` as mount takes it ("64k").
  SmallFilesystem(const std::filesystem::path& at, const std::string& size);
  ~SmallFilesystem();
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool empty() const { return !mounted_; }
  // Makes it this size, room taken or given back.
  void resize(const std::string& size);
  // Takes all its room with a file of its own (`filler`).
  void fill();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// Whether this process still holds a descriptor of a file removed from
// `path`, which keeps its space taken. Its folder must still be there.
bool holds_removed_file(const std::filesystem::path& path);

// The folder where the test binaries and tools live, for end-to-end tests.
std::filesystem::path binary_dir();
std::filesystem::path source_dir();

}  // namespace tf::test
