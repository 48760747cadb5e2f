/*
 * Keeps encoded round results in SQLite until they are acknowledged or set aside, opening one
 * connection per operation and closing it at the end. Storing commits the whole batch first and
 * writes the mirror files afterwards; removal likewise commits before it touches the mirror, so
 * the database decides and the folder follows. Errors inside a transaction are thrown, and
 * unwinding the connection object rolls the work back. Servers sharing the file are told apart by
 * server id, and the write transactions take turns on SQLite's write lock.
 */
#include "discovery/result_outbox.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/file_kind.h"
#include "base/file_remove.h"
#include "base/file_replace.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// 32 lowercase hexadecimal characters from the system's random source.
std::string outbox_random_hex() {
  std::random_device device;
  std::string out;
  out.reserve(32);
  while (out.size() < 32) {
    // With a 32-bit unsigned, one draw yields eight digits, lowest four bits first, so four draws
    // fill the string; the length test in the inner loop also stops a wider value from
    // overshooting 32.
    const unsigned value = device();
    for (int shift = 0; shift < 32 && out.size() < 32; shift += 4) out.push_back("0123456789abcdef"[(value >> shift) & 15]);
  }
  return out;
}

// The id becomes a file name in the mirror folder, so separators and dots are refused and the
// length is capped. An id such as "round_" plus 32 hex digits has 38 characters and passes.
bool mirror_identifier_ok(const std::string& event_id) {
  if (event_id.empty() || event_id.size() > 128) return false;
  for (const char c : event_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A missing member and one that is not a string fail alike. Inside `put_many` the throw leaves an
// open transaction, which rolls back the events of the batch already inserted.
std::string outbox_member(const nlohmann::ordered_json& event, const char* key) {
  const auto found = event.find(key);
  if (found == event.end() || !found->is_string())
    throw ResultOutboxError(fmt::format("round result has no {}", key));
  return found->get<std::string>();
}

// SQLite opens its database and journals without looking at what they are,
// and removes a journal when a transaction ends: a pipe, a device, a link or
// a folder at one of those names is refused before it is opened, so that
// none of them is written through or removed.
void outbox_files_ours_or_none(const fs::path& path) {
  // The empty suffix checks the database itself; the others are the names SQLite derives for its
  // rollback journal, write-ahead log and shared-memory file.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const fs::path name = path.string() + suffix;
    if (const std::error_code error = check_regular_or_none(name)) {
      const char* joint = error.category() == file_kind_category() ? " is " : ": ";
      throw ResultOutboxError("cannot open the round result outbox: " + name.string() + joint +
                              error.message());
    }
  }
}

// One connection for one operation; the two create statements run on each.
class OutboxDatabase {
 public:
  explicit OutboxDatabase(const fs::path& path) {
    if (path.has_parent_path()) {
      // The error is dropped because a folder that could not be made still surfaces as a failure
      // of the file check or the open below.
      std::error_code ignored;
      fs::create_directories(path.parent_path(), ignored);
    }
    outbox_files_ours_or_none(path);
    // Not through a link: the database is written where it was configured.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
      // SQLite normally hands back a handle even when opening fails, and the message lives in it,
      // so the text is copied before the close. A null handle means that not even that could be
      // allocated.
      const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw ResultOutboxError("cannot open the round result outbox: " + reason);
    }
    // Another connection holding the lock is waited for up to five seconds; after that the
    // statement fails as busy and is thrown as a ResultOutboxError.
    sqlite3_busy_timeout(db_, 5000);
    // The text primary key makes an event id unique across all server ids in the file. The table
    // still has SQLite's implicit rowid, which `pending` uses as the order of arrival.
    exec("CREATE TABLE IF NOT EXISTS round_results (event_id TEXT PRIMARY KEY, server_id TEXT NOT NULL, payload "
         "TEXT NOT NULL)");
    exec("CREATE INDEX IF NOT EXISTS round_results_server ON round_results(server_id)");
    exec("CREATE TABLE IF NOT EXISTS refused_round_results (event_id TEXT PRIMARY KEY, server_id TEXT NOT NULL, "
         "payload TEXT NOT NULL, status INTEGER NOT NULL)");
  }
  ~OutboxDatabase() {
    // Reached with the flag set when an exception passes between `begin` and a successful
    // `commit`. Statements must be finalized before the close, which holds when they are declared
    // after the database in the same or an inner scope.
    if (in_transaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  OutboxDatabase(const OutboxDatabase&) = delete;
  OutboxDatabase& operator=(const OutboxDatabase&) = delete;

  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      // The message is allocated by SQLite, so it is copied before being freed; freeing null does
      // nothing.
      const std::string reason = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      throw ResultOutboxError("round result outbox: " + reason);
    }
  }
  void begin() {
    // IMMEDIATE takes the write lock at once, so no other connection can add rows between the
    // checks of `put_many` and its insert.
    exec("BEGIN IMMEDIATE");
    in_transaction_ = true;
  }
  void commit() {
    // If COMMIT throws, the flag stays set and the destructor still rolls back.
    exec("COMMIT");
    in_transaction_ = false;
  }

  class Statement {
   public:
    Statement(OutboxDatabase& owner, const char* sql) : owner_(owner) {
      if (sqlite3_prepare_v2(owner.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK)
        throw ResultOutboxError(std::string("round result outbox: ") + sqlite3_errmsg(owner.db_));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Parameters are numbered from 1, while result columns in `text` and `integer` count from 0.
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string need not outlive the
    // call.
    Statement& bind(int index, const std::string& text) {
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      return *this;
    }
    Statement& bind(int index, long long value) {
      sqlite3_bind_int64(stmt_, index, value);
      return *this;
    }
    // True while a row is there.
    bool step() {
      const int code = sqlite3_step(stmt_);
      if (code == SQLITE_ROW) return true;
      if (code == SQLITE_DONE) return false;
      throw ResultOutboxError(std::string("round result outbox: ") + sqlite3_errmsg(owner_.db_));
    }
    std::string text(int column) const {
      // The text is fetched before its byte count, so the count is that of the UTF-8 form. A NULL
      // column reads as an empty string.
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
      return data != nullptr ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                             : std::string();
    }
    long long integer(int column) const { return sqlite3_column_int64(stmt_, column); }

   private:
    OutboxDatabase& owner_;
    sqlite3_stmt* stmt_ = nullptr;
  };

 private:
  sqlite3* db_ = nullptr;
  bool in_transaction_ = false;
};

}  // namespace

std::string outbox_payload_text(const nlohmann::ordered_json& event) {
  // Invalid UTF-8 is replaced by U+FFFD instead of making the dump throw, so a badly encoded name
  // cannot stop a result from being stored. The text must stay the same for equal events, since
  // `put_many` compares payloads byte for byte.
  return event.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

ResultOutbox::ResultOutbox(fs::path path, std::optional<fs::path> mirror_directory)
    : path_(std::move(path)), mirror_(std::move(mirror_directory)) {}

void ResultOutbox::put_many(const std::vector<nlohmann::ordered_json>& events) {
  if (events.empty()) return;
  // Holds the duplicates as well as the new rows. If mirroring throws after the commit, putting
  // the same batch again inserts nothing but writes its mirror files anew.
  std::vector<std::pair<std::string, std::string>> stored;
  {
    // The inner scope closes the connection before any mirror file is written, so slow file writes
    // do not hold the database lock.
    OutboxDatabase db(path_);
    db.begin();
    for (const nlohmann::ordered_json& event : events) {
      const std::string event_id = outbox_member(event, "event_id");
      const std::string server_id = outbox_member(event, "server_id");
      if (mirror_ && !mirror_identifier_ok(event_id)) throw ResultOutboxError("invalid mirrored result identifier");
      const std::string payload = outbox_payload_text(event);
      if (payload.size() > OUTBOX_MAX_EVENT_BYTES)
        throw ResultOutboxError("round result exceeds the outbox event size limit");
      // Looked up before the capacity check, so repeating a stored event succeeds even when the
      // outbox is full. An id repeated within the batch is found here too, because the connection
      // sees its own uncommitted insert.
      OutboxDatabase::Statement existing(db, "SELECT payload FROM round_results WHERE event_id = ?");
      existing.bind(1, event_id);
      if (existing.step()) {
        if (existing.text(0) != payload) throw ResultOutboxError("round result ID was reused with a different payload");
        stored.emplace_back(event_id, payload);
        continue;
      }
      // Counted anew for each event, so earlier inserts of this batch are included. With 4095 rows
      // waiting, a batch of two new events inserts the first, finds 4096 for the second, throws
      // and leaves 4095. Refused events are in another table and do not count.
      OutboxDatabase::Statement count(db, "SELECT COUNT(*) FROM round_results WHERE server_id = ?");
      count.bind(1, server_id);
      count.step();
      if (count.integer(0) >= OUTBOX_MAX_EVENTS)
        throw ResultOutboxError("round result outbox is full; restore master connectivity");
      OutboxDatabase::Statement insert(db, "INSERT INTO round_results (event_id, server_id, payload) VALUES (?, ?, ?)");
      insert.bind(1, event_id).bind(2, server_id).bind(3, payload);
      insert.step();
      stored.emplace_back(event_id, payload);
    }
    db.commit();
  }
  if (mirror_) {
    for (const auto& [event_id, payload] : stored) _mirror(event_id, payload);
  }
}

void ResultOutbox::_mirror(const std::string& event_id, const std::string& payload) const {
  fs::create_directories(*mirror_);
  const fs::path destination = *mirror_ / (event_id + ".json");
  // The random part keeps two writers of the same event from sharing a temporary file.
  const fs::path temporary = *mirror_ / (event_id + "." + outbox_random_hex() + ".tmp");
  // A mirror file is the outbox's own, one per event: never written through a link, an operator's too.
  struct stat at {};
  // lstat examines the link itself instead of its target. When nothing is there yet it fails, and
  // the write goes ahead.
  if (::lstat(destination.c_str(), &at) == 0 && S_ISLNK(at.st_mode))
    throw ResultOutboxError("result mirror cannot be a symbolic link");
  std::error_code error;
  if (replace_file(destination, payload, error, {.temporary = temporary, .keep_mode = true, .durable = true}))
    return;
  throw ResultOutboxError("cannot write result mirror: " + error.message());
}

// Reading removes nothing: the same events come back on the next call until `acknowledge` or
// `set_aside` takes them out.
std::vector<OutboxEvent> ResultOutbox::pending(const std::string& server_id, int limit) {
  OutboxDatabase db(path_);
  OutboxDatabase::Statement select(
      db, "SELECT event_id, payload FROM round_results WHERE server_id = ? ORDER BY rowid LIMIT ?");
  select.bind(1, server_id).bind(2, static_cast<long long>(limit));
  std::vector<OutboxEvent> out;
  while (select.step()) out.push_back(OutboxEvent{select.text(0), select.text(1)});
  return out;
}

// The row goes first, so a database failure leaves the mirror file in place beside its event. An
// error in removing the file is ignored and does not undo the acknowledgement.
void ResultOutbox::acknowledge(const std::string& event_id) {
  {
    OutboxDatabase db(path_);
    db.begin();
    OutboxDatabase::Statement remove(db, "DELETE FROM round_results WHERE event_id = ?");
    remove.bind(1, event_id);
    remove.step();
    db.commit();
  }
  if (mirror_) {
    if (!mirror_identifier_ok(event_id)) throw ResultOutboxError("invalid mirrored result identifier");
    std::error_code ignored;
    remove_regular_file(*mirror_ / (event_id + ".json"), ignored);
  }
}

void ResultOutbox::set_aside(const std::string& event_id, int status) {
  {
    OutboxDatabase db(path_);
    db.begin();
    // Copy and delete share one transaction, so the event is not lost or left in both tables by a
    // failure between them; the copy must come first because it reads the row. An id refused
    // before has its old entry replaced and moves to the end of `refused`. For an unknown id the
    // SELECT is empty and nothing changes.
    OutboxDatabase::Statement copy(db,
                                   "INSERT OR REPLACE INTO refused_round_results (event_id, server_id, payload, status) "
                                   "SELECT event_id, server_id, payload, ? FROM round_results WHERE event_id = ?");
    copy.bind(1, static_cast<long long>(status)).bind(2, event_id);
    copy.step();
    OutboxDatabase::Statement remove(db, "DELETE FROM round_results WHERE event_id = ?");
    remove.bind(1, event_id);
    remove.step();
    db.commit();
  }
  // A refused event is not offered for upload from the mirror either.
  if (mirror_ && mirror_identifier_ok(event_id)) {
    std::error_code ignored;
    remove_regular_file(*mirror_ / (event_id + ".json"), ignored);
  }
}

std::vector<std::string> ResultOutbox::refused(const std::string& server_id) {
  OutboxDatabase db(path_);
  OutboxDatabase::Statement select(db, "SELECT event_id FROM refused_round_results WHERE server_id = ? ORDER BY rowid");
  select.bind(1, server_id);
  std::vector<std::string> out;
  while (select.step()) out.push_back(select.text(0));
  return out;
}

}  // namespace tf
