#pragma once

// A refusal a writer meets at every write and every retry (a pipe where its
// file should be, a full disk) is said once per cause: again only when its
// cause changes, or when it comes back after a write that went through.
// Shared by the writes of one file, from any thread.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tf {

class OncePerCause {
 public:
  // A write failed for `cause` (its words): true when it is to be said.
  bool failed(std::string_view cause);
  // A write went through: true when a failure was said since the last one.
  bool went_through();

 private:
  std::mutex mutex_;
  std::optional<std::string> said_;
};

}  // namespace tf
