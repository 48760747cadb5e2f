#pragma once

// One host window per state folder: an exclusive operating-system lock on
// server-gui.lock. The lock belongs to the open file, so the system drops it
// when the process ends, however it ends; a lock file left behind never
// blocks the next start.

#include <filesystem>

namespace tf::host {

class SingleInstance {
 public:
  explicit SingleInstance(std::filesystem::path path);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now holds the lock (its id is written into the
  // file, unless the path is a link: the file it names is not ours to
  // truncate); false when another process holds it. Throws std::system_error
  // when the lock file cannot be opened at all, or is not a regular file.
  bool acquire();
  // Gives the lock up; does nothing when it is not held.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tf::host
