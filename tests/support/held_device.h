#pragma once

// A folder on a device that stops answering, as a hung network mount or a
// FUSE daemon that was stopped leaves it: every look at a path below it (a
// stat, an open, a rename), and every write, flush or close of a file open
// on it, waits until the device answers, and it answers only once answer()
// is called, or the object goes, by refusing everything from then on.
// Mounted over the folder, whose contents it hides meanwhile, so a program
// may start with the folder as it is and find it held later.
//
// By default it holds every request from its mount on. Begun `answering`,
// it is a small folder in memory (files and folders made, written, read,
// renamed and removed) until hold(), so that a program opens its files
// there while it answers and finds them held later; a request the device
// holds is left unread, as by a daemon that was stopped.
//
// Mounting takes the right to (root, or CAP_SYS_ADMIN) and /dev/fuse:
// held() says whether it could, and a test skips where it could not.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tf::test {

class HeldDevice {
 public:
  enum class Start { held, answering };

  explicit HeldDevice(const std::filesystem::path& folder, Start start = Start::held);
  ~HeldDevice();
  HeldDevice(const HeldDevice&) = delete;
  HeldDevice& operator=(const HeldDevice&) = delete;

  // Whether it is mounted (and holds, or will once told).
  bool held() const { return mounted_; }
  // Why it is not held.
  const std::string& refusal() const { return refusal_; }
  // From now on nothing is answered. Returns once the last answer went;
  // false when the device's own thread did not stop within its bound.
  bool hold();
  // Lets every request waiting on it go, failing (its connection aborted),
  // and unmounts it; the folder is as before.
  void answer();
  // What a file directly in the folder holds, as written while it answered.
  std::optional<std::string> content(const std::string& name) const;

  struct Folder;

 private:
  std::filesystem::path folder_;
  int device_ = -1;
  bool mounted_ = false;
  std::string refusal_;
  std::shared_ptr<Folder> answering_;
};

}  // namespace tf::test
