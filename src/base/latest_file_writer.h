#pragma once

// A file rewritten whole for another program or a later run to read (the
// status file a dashboard reads, the lifecycle file a game client reads, the
// ban list), written on a thread of its own: a device that stops answering
// (a hung network mount, a frozen FUSE daemon, a disk that no longer
// answers) holds that thread, never the caller. Only the newest content
// counts: one handed over while another is being written replaces any that
// still waits, so a stalled device never makes a queue grow, and an older
// content never lands after a newer one.
//
// The stop waits a bounded time for the newest content. A thread still held
// then is let go: it owns all it needs, logs nothing more, and holds an
// outliving token, so the process ends without waiting for it.

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tf {

// What a stop gives the files it still has to write, all of them together
// (base/stop_deadline.h): in line with the bot worker's and the plugins'
// bounds.
inline constexpr double FILE_WRITE_STOP_SECONDS = 3.0;

class LatestFileWriter {
 public:
  // One whole write of one content, which reports its own failure; true when
  // it landed. Told how many writes in a row failed before it.
  using Write = std::function<bool(int failures_before)>;

  struct Options {
    // A failed content is tried again, after pauses growing from
    // FIRST_RETRY_SECONDS to LAST_RETRY_SECONDS, until a newer one or the
    // stop comes; without it the next content is the next try.
    bool retry = false;
    std::string logger = "Tumbleforge";
  };
  static constexpr double FIRST_RETRY_SECONDS = 0.5;
  static constexpr double LAST_RETRY_SECONDS = 30.0;
  // What a close gives the newest content whose device has not been seen to
  // hold a write, though the stop's bound is spent (on another device): a
  // disk that answers takes it in far less.
  static constexpr double LAST_WRITE_GRACE_SECONDS = 0.25;

  // `what` names the file in the line a stop that cannot write it logs.
  explicit LatestFileWriter(std::string what);
  LatestFileWriter(std::string what, Options options);
  // Closes with FILE_WRITE_STOP_SECONDS unless closed before.
  ~LatestFileWriter();
  LatestFileWriter(const LatestFileWriter&) = delete;
  LatestFileWriter& operator=(const LatestFileWriter&) = delete;

  // Never waits for the device: the lock only guards the hand-over. Nothing
  // once closed. Throws what start_thread throws when its thread cannot start.
  void submit(Write write);
  // A write under way or waiting.
  bool busy() const;
  // Waits until every content submitted so far has been tried (written, or
  // failed once more); false when `seconds` passed first.
  bool settle(double seconds);
  // The newest content gets its last try, for at most `seconds` (or what is
  // left of LAST_WRITE_GRACE_SECONDS, for a write not under way that long).
  // True when it is done; otherwise says once in the log that the file was
  // not written and lets its thread go. Later calls return what the first did.
  bool close(double seconds);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool closed_ = false;
  bool closed_in_time_ = true;
};

}  // namespace tf
