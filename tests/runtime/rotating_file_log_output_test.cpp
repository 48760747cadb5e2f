#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "runtime/logging.h"
#include "runtime/rotating_file_log_output.h"
#include "support/harness.h"
#include "support/planted_paths.h"
#include "support/read_sides.h"

namespace tf {
namespace {

// A numbered line of 29 bytes, 30 with its break, so that a limit of 200
// bytes falls due on a known line.
std::string numbered_line(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "line %03d %s", i, std::string(20, 'x').c_str());
  return std::string(text);
}
namespace fs = std::filesystem;

TEST(RotatingFileTest, RotatesBeforeTheLimitAndNeverKeepsMoreThanTheBackupCount) {
  test::TempRoot root;
  fs::path file = root.path() / "logs" / "server.log";
  const long long limit = 1000;
  {
    RotatingFileLogOutput output(file, limit, 3);
    for (int i = 0; i < 200; ++i) {
      char line[40];
      std::snprintf(line, sizeof line, "line %04d %s", i, std::string(25, 'x').c_str());
      output.write(line);
    }
    output.close();
  }
  for (const char* name : {"server.log", "server.log.1", "server.log.2", "server.log.3"}) {
    fs::path path = root.path() / "logs" / name;
    ASSERT_TRUE(fs::exists(path)) << name;
    EXPECT_LT(static_cast<long long>(fs::file_size(path)), limit) << name;
  }
  EXPECT_FALSE(fs::exists(root.path() / "logs" / "server.log.4"));
  // Newest last: the live file ends with the last line, backup 1 holds the lines just before it.
  std::vector<std::string> live = test::lines_of(test::read_file(file));
  std::vector<std::string> backup = test::lines_of(test::read_file(root.path() / "logs" / "server.log.1"));
  ASSERT_FALSE(live.empty());
  ASSERT_FALSE(backup.empty());
  EXPECT_TRUE(live.back().starts_with("line 0199"));
  int last_backup = std::stoi(backup.back().substr(5, 4));
  int first_live = std::stoi(live.front().substr(5, 4));
  EXPECT_EQ(last_backup + 1, first_live);
}

TEST(RotatingFileTest, AppendsToAnExistingFileAndNeverRotatesAnEmptyOne) {
  test::TempRoot root;
  fs::path file = root.write("server.log", "old line\n");
  {
    RotatingFileLogOutput output(file, 100, 1);
    output.write("new line");
  }
  EXPECT_EQ(test::read_file(file), "old line\nnew line\n");
  {
    RotatingFileLogOutput output(file, 10, 1);
    output.write(std::string(50, 'y'));  // rotates the old content away
    output.write(std::string(50, 'z'));  // rotates again
  }
  EXPECT_EQ(test::read_file(file), std::string(50, 'z') + "\n");
  EXPECT_EQ(test::read_file(fs::path(file.string() + ".1")), std::string(50, 'y') + "\n");
  EXPECT_FALSE(fs::exists(fs::path(file.string() + ".2")));
}

const std::string NEW_FILE_NOTE = " was removed or moved; a new one begins here";

// A log file removed or moved from its path (its folder removed, an
// operator's own rotation) is followed: within about a second, and at the
// close, the path has a new file that begins with why, and holds every line
// not yet written then; the old one keeps what was written before. A
// removed file, which has no name left, takes no line at all: the next
// write looks at the path at once.
TEST(RotatingFileTest, AFileRemovedOrMovedFromItsPathIsBegunAgainThere) {
  struct Case {
    const char* name;
    bool moved;     // else its folder is removed
    bool at_close;  // else the next look, a second later
  };
  const Case cases[] = {{"folder removed", false, false},
                        {"moved", true, false},
                        {"folder removed just before the close", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path folder = root.path() / "logs";
    const fs::path file = folder / "server.log";
    const fs::path moved_to = folder / "server.log.old";
    ManualClock clock;
    RotatingFileLogOutput output(file, MIN_LOG_ROTATE_BYTES, 3, clock);
    output.write("before");
    output.flush();
    if (c.moved) {
      fs::rename(file, moved_to);
    } else {
      fs::remove_all(folder);
    }
    output.write("unlooked");  // within the second: written where the file went, while it has a name
    output.flush();
    output.write("pending");  // not yet written at the look
    if (!c.at_close) {
      clock.advance(1.0);
      output.write("after");
      output.flush();
    }
    output.write("last");
    output.close();
    const std::vector<std::string> lines = test::lines_of(test::read_file(file));
    std::vector<std::string> expected = {"pending"};
    if (!c.moved) expected.insert(expected.begin(), "unlooked");
    if (!c.at_close) expected.push_back("after");
    expected.push_back("last");
    ASSERT_EQ(lines.size(), expected.size() + 1) << test::read_file(file);
    EXPECT_TRUE(lines[0].ends_with("[WARNING] Tumbleforge: Log file " + file.string() + NEW_FILE_NOTE))
        << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
    if (c.moved) {
      EXPECT_EQ(test::read_file(moved_to), "before\nunlooked\n");
    }
  }
}

// A path where no file can be made again (a file where its folder was)
// keeps the old file taking the lines, said once there and once to the
// other outputs, until one can. A rotation that falls due meanwhile waits,
// said once too: what the path names is not the log's to rename, so the
// old file takes those lines too.
TEST(RotatingFileTest, APathWhereNoFileCanBeMadeKeepsTheOldFileUntilOneCan) {
  struct Case {
    const char* name;
    bool rotation_due;
    std::vector<std::string> kept;         // in the old file after "before"
    std::vector<std::string> new_file;     // at the path once it can be made
    std::vector<std::string> later_notes;  // to the other outputs after the first
  };
  const std::string line(29, 'x');
  const Case cases[] = {
      {"no rotation due", false, {"<note>", "kept 1", "kept 2"}, {"<new file>", "back"}, {}},
      {"a rotation due",
       true,
       {"<note>", "kept 1", "kept 2", line, "<held>", line, line, line, line},
       {"<new file>", "back"},
       {"<held>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path folder = root.path() / "logs";
    const fs::path file = folder / "server.log";
    const std::string cannot = "Log file " + file.string() +
                               " was removed or moved and cannot be made again (" + folder.string() +
                               " is a regular file, not a folder); its lines go to the old file until it can";
    // With the rotation due: the first of five more lines fits, the second would reach the limit.
    const long long held = 7 + 43 + static_cast<long long>(cannot.size()) + 1 + 7 + 7;
    const long long limit = c.rotation_due ? held + 31 : MIN_LOG_ROTATE_BYTES;
    const std::string held_note = "Log file " + file.string() +
                                  " cannot be rotated: its path names another file or none, and no new one "
                                  "can be made there; it grows past its limit of " +
                                  std::to_string(limit) + " bytes until it can be";
    ManualClock clock;
    RotatingFileLogOutput output(file, limit, 1, clock);
    output.write("before");
    output.flush();
    const fs::path old_file = root.path() / "old.log";
    fs::create_hard_link(file, old_file);
    fs::remove_all(folder);
    root.write("logs", "a file where the folder was");
    for (int i = 1; i <= 2; ++i) {
      clock.advance(1.0);
      output.write("kept " + std::to_string(i));
      output.flush();
      EXPECT_EQ(output.take_note(), i == 1 ? cannot : "");
    }
    for (int i = 0; i < 5 && c.rotation_due; ++i) output.write(line);
    output.flush();
    for (const std::string& note : c.later_notes)
      EXPECT_EQ(note == "<held>" ? held_note : note, output.take_note());
    fs::remove(root.path() / "logs");
    clock.advance(1.0);
    output.flush();
    output.write("back");
    output.close();
    EXPECT_EQ(output.take_note(), "");
    auto expected = [&](const std::string& wanted, const std::string& got) {
      if (wanted == "<note>") return got.ends_with("[WARNING] Tumbleforge: " + cannot);
      if (wanted == "<held>") return got.ends_with("[WARNING] Tumbleforge: " + held_note);
      if (wanted == "<new file>")
        return got.ends_with("[WARNING] Tumbleforge: Log file " + file.string() + NEW_FILE_NOTE);
      return got == wanted;
    };
    const std::vector<std::string> old_lines = test::lines_of(test::read_file(old_file));
    ASSERT_EQ(old_lines.size(), c.kept.size() + 1) << test::read_file(old_file);
    EXPECT_EQ(old_lines[0], "before");
    for (size_t i = 0; i < c.kept.size(); ++i)
      EXPECT_TRUE(expected(c.kept[i], old_lines[i + 1])) << old_lines[i + 1];
    const std::vector<std::string> new_lines = test::lines_of(test::read_file(file));
    ASSERT_EQ(new_lines.size(), c.new_file.size()) << test::read_file(file);
    for (size_t i = 0; i < c.new_file.size(); ++i)
      EXPECT_TRUE(expected(c.new_file[i], new_lines[i])) << new_lines[i];
  }
}

// A failing file (a full disk) whose path comes to name another file or
// none begins again there at the next look, or at the close: first the
// count of the lines lost, then why the file is new, then the lines that
// follow. A removed file is let go at that look, so that its space is
// freed, even when no new one can be made there yet.
TEST(RotatingFileTest, AFailingFileWhosePathChangedBeginsAgainThereWithWhatItLost) {
  enum class Change { removed, moved, folder_made };
  struct Case {
    const char* name;
    Change change;
    bool at_close;  // else the next look, a second later
  };
  const Case cases[] = {{"removed", Change::removed, false},
                        {"moved", Change::moved, false},
                        {"removed, a folder made in its place for a while", Change::folder_made, false},
                        {"removed just before the close", Change::removed, true}};
  const std::string padding(100, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path folder = root.path() / "logs";
    const fs::path file = folder / "server.log";
    ManualClock clock;
    test::FileSizeLimit limit(8192);
    RotatingFileLogOutput output(file, MIN_LOG_ROTATE_BYTES, 3, clock);
    const int emitted = 100;
    for (int i = 0; i < emitted; ++i) output.write("line " + std::to_string(i) + " " + padding);
    output.flush();
    ASSERT_EQ(output.failing(), "File too large");
    const std::string kept = test::read_file(file);
    if (c.change == Change::moved) {
      fs::rename(file, folder / "server.log.old");
    } else {
      fs::remove(file);
    }
    if (c.change == Change::folder_made) {
      fs::create_directory(file);
      clock.advance(1.0);
      output.flush();
      EXPECT_FALSE(test::holds_removed_file(file)) << "the removed file's space is still taken";
      EXPECT_FALSE(output.failing().empty());
      fs::remove(file);
    }
    if (!c.at_close) {
      clock.advance(1.0);
      output.flush();
      EXPECT_EQ(output.failing(), "");
      EXPECT_FALSE(test::holds_removed_file(file)) << "the removed file's space is still taken";
      output.write("after");
    }
    output.close();
    const size_t lost = emitted - test::lines_of(kept).size();
    std::vector<std::string> expected = {"[WARNING] Tumbleforge: Log file output lost " +
                                             std::to_string(lost) +
                                             " line(s) (File too large); it writes again",
                                         "[WARNING] Tumbleforge: Log file " + file.string() + NEW_FILE_NOTE};
    if (!c.at_close) expected.push_back("after");
    const std::vector<std::string> lines = test::lines_of(test::read_file(file));
    EXPECT_EQ(lines.size(), expected.size()) << test::read_file(file);
    for (size_t i = 0; i < std::min(expected.size(), lines.size()); ++i)
      EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
    if (c.change == Change::moved) {
      EXPECT_EQ(test::read_file(folder / "server.log.old"), kept);
    }
  }
}

// A rotation renames only the log's own files: a folder an operator made
// at the path or at a backup's name stays where it is, whatever falls due,
// and the log goes on into the file it has open (past the limit when it
// cannot rotate at all). Once the folder is gone, the rotations go on.
TEST(RotatingFileTest, ARotationRenamesOnlyTheLogsOwnFiles) {
  struct Case {
    const char* name;
    const char* folder;     // made below logs/, holding a file of the operator's
    bool in_place_of_file;  // the log file removed first, the folder made at its path
    bool open_file_keeps_all;
    std::vector<std::string> files;  // the regular files below logs/ meanwhile
  };
  const Case cases[] = {
      {"a folder made at the path", "server.log", true, true, {}},
      {"a folder at the first backup", "server.log.1", false, true, {"server.log"}},
      {"a folder at the second backup", "server.log.2", false, false, {"server.log", "server.log.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path logs = root.path() / "logs";
    const fs::path file = logs / "server.log";
    const fs::path folder = logs / c.folder;
    ManualClock clock;
    RotatingFileLogOutput output(file, 200, 3, clock);
    output.write(numbered_line(0));
    output.flush();
    const fs::path open_file = root.path() / "open.log";
    fs::create_hard_link(file, open_file);
    if (c.in_place_of_file) fs::remove(file);
    root.write("logs/" + std::string(c.folder) + "/operator.txt", "the operator's");
    const int emitted = 20;
    for (int i = 1; i < emitted; ++i) {
      output.write(numbered_line(i));
      output.flush();
      clock.advance(0.5);
    }
    EXPECT_EQ(test::read_file(folder / "operator.txt"), "the operator's");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(logs)) {
      if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    if (c.open_file_keeps_all) {
      std::vector<std::string> kept;
      for (const std::string& got : test::lines_of(test::read_file(open_file)))
        if (got.starts_with("line ")) kept.push_back(got);
      std::vector<std::string> every;
      for (int i = 0; i < emitted; ++i) every.push_back(numbered_line(i));
      EXPECT_EQ(kept, every);
    }
    fs::remove_all(folder);
    clock.advance(1.0);
    for (int i = emitted; i < emitted + 10; ++i) output.write(numbered_line(i));
    output.close();
    EXPECT_TRUE(fs::is_regular_file(logs / "server.log.1")) << "no rotation once the folder is gone";
    EXPECT_TRUE(test::read_file(file).ends_with(numbered_line(emitted + 9) + "\n"));
  }
}

// A rotation that falls due and something else stands in the way of (a
// folder or a link an operator put at the first backup's name, a path where
// no file can be made) is said once, in the file and to the other outputs,
// naming the path and why, however many looks try it again meanwhile. It is
// said again for another cause, or when it is blocked anew after a rotation
// has gone through.
TEST(RotatingFileTest, ABlockedRotationIsSaidOnceForEachCause) {
  enum class Blocker { folder_at_first_backup, link_at_first_backup, folder_at_path };
  struct Step {
    Blocker blocker;
    bool rotated_before;  // a rotation goes through before the blocker is put there
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a folder at the first backup, then a link there",
       {{Blocker::folder_at_first_backup, false}, {Blocker::link_at_first_backup, false}}},
      {"a folder at the first backup, again after a rotation",
       {{Blocker::folder_at_first_backup, false}, {Blocker::folder_at_first_backup, true}}},
      {"a folder at the path", {{Blocker::folder_at_path, false}}},
  };
  const long long limit = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path logs = root.path() / "logs";
    const fs::path file = logs / "server.log";
    const fs::path first_backup = logs / "server.log.1";
    const std::string blocked = "Log file " + file.string() + " cannot be rotated: ";
    const std::string past_limit =
        "; it grows past its limit of " + std::to_string(limit) + " bytes until it can be";
    ManualClock clock;
    RotatingFileLogOutput output(file, limit, 3, clock);
    int next = 0;
    std::vector<std::string> told;
    // Lines over several looks, well past the limit.
    auto write_for_a_while = [&] {
      for (int i = 0; i < 12; ++i) {
        output.write(numbered_line(next++));
        output.flush();
        for (std::string note = output.take_note(); !note.empty(); note = output.take_note())
          told.push_back(note);
        clock.advance(0.5);
      }
    };
    std::vector<std::string> expected;
    for (const Step& step : c.steps) {
      if (step.rotated_before) {
        write_for_a_while();
        EXPECT_LT(static_cast<long long>(fs::file_size(file)), limit) << "no rotation without the blocker";
        fs::remove(first_backup);
      }
      const fs::path open_file = root.path() / ("open" + std::to_string(next) + ".log");
      fs::create_hard_link(file, open_file);
      switch (step.blocker) {
        case Blocker::folder_at_first_backup:
          fs::create_directory(first_backup);
          expected.push_back(blocked + first_backup.string() + " is a folder, not one of its backups" +
                             past_limit);
          break;
        case Blocker::link_at_first_backup:
          fs::create_symlink(root.path() / "elsewhere.txt", first_backup);
          expected.push_back(blocked + first_backup.string() + " is a symbolic link, not one of its backups" +
                             past_limit);
          break;
        case Blocker::folder_at_path:
          fs::remove(file);
          fs::create_directory(file);
          expected.push_back("Log file " + file.string() +
                             " cannot be made again: something else is at its path (a folder, not a regular "
                             "file), left as it is; its lines go to the old file until it can");
          expected.push_back(
              blocked + "its path names another file or none, and no new one can be made there" + past_limit);
          break;
      }
      write_for_a_while();
      EXPECT_GT(static_cast<long long>(fs::file_size(open_file)), limit);
      const std::string text = test::read_file(open_file);
      const std::string wanted = "[WARNING] Tumbleforge: " + expected.back() + "\n";
      EXPECT_NE(text.find(wanted), std::string::npos) << text;
      EXPECT_EQ(text.find(wanted), text.rfind(wanted)) << text;
      fs::remove_all(step.blocker == Blocker::folder_at_path ? file : first_backup);
    }
    output.close();
    EXPECT_EQ(told, expected);
  }
}

// What stands at the log's path by accident and is never the log's to
// write through: a folder, a socket, a link of another user's. The open
// never waits on it: at the start that is an error naming the path and what
// is there; later it is said once, left as it is, and the lines go on into
// the file open meanwhile (which keeps its name), until the path is free
// and a new file begins there.
TEST(RotatingFileTest, SomethingElseAtThePathIsLeftAsItIsAndNeverWaitedOn) {
  for (const test::InTheWayOfAStream& c : test::IN_THE_WAY_OF_A_STREAM) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path file = root.path() / "logs" / "server.log";
    const fs::path canary = root.path() / "canary.txt";
    auto untouched = [&] { return test::in_the_way_untouched(file, c, canary); };
    if (!test::plant_in_the_way(file, c, canary)) {
      std::printf("skipped: %s cannot be made here\n", c.name);
      continue;
    }
    std::string refused;
    ASSERT_TRUE(test::ends_within(10.0,
                                  [&] {
                                    try {
                                      RotatingFileLogOutput output(file, MIN_LOG_ROTATE_BYTES, 3);
                                    } catch (const std::runtime_error& error) {
                                      refused = error.what();
                                    }
                                  },
                                  {file}))
        << "the start waited on what is at the path";
    EXPECT_EQ(refused, "cannot open log file " + file.string() + ": " + c.what);
    EXPECT_TRUE(untouched());

    fs::remove_all(file);
    ManualClock clock;
    std::optional<RotatingFileLogOutput> output;
    output.emplace(file, MIN_LOG_ROTATE_BYTES, 3, clock);
    output->write("before");
    output->flush();
    const fs::path old_file = root.path() / "old.log";
    fs::create_hard_link(file, old_file);
    fs::remove(file);
    ASSERT_TRUE(test::plant_in_the_way(file, c, canary));
    std::vector<std::string> notes;
    ASSERT_TRUE(test::ends_within(10.0,
                                  [&] {
                                    for (int i = 1; i <= 3; ++i) {
                                      clock.advance(1.0);
                                      output->write("kept " + std::to_string(i));
                                      output->flush();
                                      for (std::string note = output->take_note(); !note.empty();
                                           note = output->take_note())
                                        notes.push_back(note);
                                    }
                                  },
                                  {file}))
        << "a look at the path waited on what is there";
    const std::string cannot = "Log file " + file.string() +
                               " cannot be made again: something else is at its path (" + c.what +
                               "), left as it is; its lines go to the old file until it can";
    EXPECT_EQ(notes, std::vector<std::string>{cannot});
    EXPECT_TRUE(untouched());
    fs::remove_all(file);
    clock.advance(1.0);
    output->write("back");
    output->close();
    const std::vector<std::string> old_lines = test::lines_of(test::read_file(old_file));
    ASSERT_EQ(old_lines.size(), 5u) << test::read_file(old_file);
    EXPECT_EQ(old_lines[0], "before");
    EXPECT_TRUE(old_lines[1].ends_with("[WARNING] Tumbleforge: " + cannot)) << old_lines[1];
    EXPECT_EQ(old_lines[4], "kept 3");
    const std::vector<std::string> new_lines = test::lines_of(test::read_file(file));
    ASSERT_EQ(new_lines.size(), 2u) << test::read_file(file);
    EXPECT_TRUE(new_lines[0].ends_with(NEW_FILE_NOTE)) << new_lines[0];
    EXPECT_EQ(new_lines[1], "back");
  }
}

// What an operator chooses to point the log at besides a file: a pipe a
// log shipper reads, a terminal, a device (a copy of /dev/null), named
// before the start or put at the path while it runs, itself or through
// the operator's link. Every line goes through it, and it is never
// rotated, renamed nor cut back, however far past the limit. A pipe with
// no reader yet starts the log too: its lines are counted until one reads
// it, and the reader gets that count first.
TEST(RotatingFileTest, WhatTheOperatorPointsTheLogAtIsWrittenThrough) {
  const auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  enum class Target { pipe, terminal, device, pipe_without_reader };
  struct Case {
    const char* name;
    Target target;
    bool through_link;   // the operator's link at the path, else the thing itself
    bool while_running;  // put in place of the file, else before the start
  };
  const Case cases[] = {
      {"a pipe with a reader", Target::pipe, false, false},
      {"a pipe with a reader, through a link", Target::pipe, true, false},
      {"a pipe with a reader, put there while running", Target::pipe, false, true},
      {"a terminal, through a link", Target::terminal, true, false},
      {"a terminal, through a link put there while running", Target::terminal, true, true},
      {"a device node", Target::device, false, false},
      {"a pipe with no reader yet", Target::pipe_without_reader, false, false},
  };
  const long long limit = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path logs = root.path() / "logs";
    const fs::path file = logs / "server.log";
    fs::create_directories(logs);
    std::optional<test::ReadSide> reader;
    const fs::path target_at = c.through_link ? root.path() / "elsewhere" / "log.pipe" : file;
    auto point = [&] {
      switch (c.target) {
        case Target::pipe:
          reader.emplace(test::ReadSide::pipe(target_at));
          break;
        case Target::pipe_without_reader:
          reader.emplace(test::ReadSide::pipe(target_at, false));
          break;
        case Target::terminal:
          reader.emplace(test::ReadSide::terminal());
          break;
        case Target::device:
          return test::plant_at(file, test::Plant::device, root.path() / "canary.txt");
      }
      if (!reader->ok()) return false;
      return !c.through_link || ::symlink(reader->path().c_str(), file.c_str()) == 0;
    };
    ManualClock clock;
    std::optional<RotatingFileLogOutput> output;
    int next = 0;
    if (c.while_running) {
      output.emplace(file, limit, 3, clock);
      output->write(numbered_line(next++));
      output->flush();
      fs::rename(file, logs / "server.log.old");
    }
    if (!point()) {
      std::printf("skipped: %s cannot be made here\n", c.name);
      continue;
    }
    // The next write looks at the path.
    if (c.while_running) clock.advance(1.0);
    struct stat planted {};
    ASSERT_EQ(::lstat(file.c_str(), &planted), 0);
    if (!c.while_running) output.emplace(file, limit, 3, clock);
    if (c.target == Target::pipe_without_reader) {
      EXPECT_EQ(output->failing(), file.string() + " names a pipe with no reader yet");
      for (; next < 3; ++next) output->write(numbered_line(next));
      output->flush();
      ASSERT_TRUE(reader->start_reading());
      clock.advance(1.0);  // the next look at the path finds the reader
      output->flush();
    }
    const int first_taken = next;
    const int emitted = 30;
    for (; next < emitted; ++next) {
      output->write(numbered_line(next));
      output->flush();
      EXPECT_EQ(output->failing(), "");
      EXPECT_EQ(output->take_note(), "");
      clock.advance(0.5);
    }
    output->close();
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, planted.st_mode & S_IFMT) << "what the operator put there was moved";
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs / "server.log.1"))) << "it was rotated";
    if (c.target == Target::device) continue;
    const std::string came = reader->read_until(
        [&](const std::string& text) { return text.find(numbered_line(emitted - 1)) != std::string::npos; });
    std::vector<std::string> lines = test::lines_of(came);
    std::vector<std::string> expected;
    if (c.while_running) expected.push_back("<new file>");
    if (c.target == Target::pipe_without_reader) expected.push_back("<lost>");
    for (int i = first_taken; i < emitted; ++i) expected.push_back(numbered_line(i));
    ASSERT_EQ(lines.size(), expected.size()) << came;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (expected[i] == "<new file>") {
        EXPECT_TRUE(lines[i].ends_with("Log file " + file.string() + NEW_FILE_NOTE)) << lines[i];
      } else if (expected[i] == "<lost>") {
        EXPECT_TRUE(lines[i].ends_with("[WARNING] Tumbleforge: Log file output lost 3 line(s) (" +
                                       file.string() + " names a pipe with no reader yet); it writes again"))
            << lines[i];
      } else {
        EXPECT_EQ(lines[i], expected[i]);
      }
    }
    if (c.target == Target::pipe) {
      EXPECT_TRUE(reader->read_to_the_end()) << "the close left the pipe open";
    }
  }
  std::signal(SIGPIPE, previous_sigpipe);
}

// A pipe or terminal that takes nothing for a while (a log shipper that
// stopped reading, a reader gone and not back yet) never holds the log: a
// write waits for room a short while at most, the lines that find none are
// dropped whole and counted, said once to the other outputs, and once it
// takes lines again it first writes how many it dropped. Every line is
// either there or counted.
TEST(RotatingFileTest, APipeOrTerminalThatTakesNothingDropsAndCountsItsLines) {
  const auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  enum class Stall { pipe_unread, reader_gone, terminal_unread };
  struct Case {
    const char* name;
    Stall stall;
    const char* trouble;
  };
  const Case cases[] = {
      {"a pipe no one reads for a while", Stall::pipe_unread, "(a pipe) has no room for its lines"},
      {"a pipe whose reader has gone", Stall::reader_gone, "(a pipe) has no reader"},
      {"a terminal no one reads for a while", Stall::terminal_unread,
       "(a device) has no room for its lines"}};
  const std::string padding(100, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path file = root.path() / "logs" / "server.log";
    std::optional<test::ReadSide> reader;
    if (c.stall == Stall::terminal_unread) {
      reader.emplace(test::ReadSide::terminal());
      fs::create_directories(file.parent_path());
      ASSERT_TRUE(reader->ok() && ::symlink(reader->path().c_str(), file.c_str()) == 0);
    } else {
      reader.emplace(test::ReadSide::pipe(file));
      ASSERT_TRUE(reader->ok());
    }
    ManualClock clock;
    RotatingFileLogOutput output(file, MIN_LOG_ROTATE_BYTES, 3, clock);
    if (c.stall == Stall::reader_gone) reader->stop_reading();
    int emitted = 0;
    std::vector<std::string> notes;
    // Far more than a pipe or a terminal holds, in many blocks.
    ASSERT_TRUE(test::ends_within(20.0,
                                  [&] {
                                    for (; emitted < 4000; ++emitted) {
                                      output.write("line " + std::to_string(emitted) + " " + padding);
                                      if (emitted % 100 == 99) output.flush();
                                      for (std::string note = output.take_note(); !note.empty();
                                           note = output.take_note())
                                        notes.push_back(note);
                                    }
                                  },
                                  {file}))
        << "the writes waited for the reader";
    EXPECT_EQ(notes, std::vector<std::string>{"Log file " + file.string() + " " + c.trouble +
                                              "; the lines it cannot take are dropped, and their count is "
                                              "written to it once it takes lines again"});
    EXPECT_EQ(output.failing(), "");
    if (c.stall == Stall::reader_gone) {
      ASSERT_TRUE(reader->start_reading());
    }
    reader->read_now();
    output.write("after");
    output.flush();
    ASSERT_TRUE(reader->shows("after\n")) << reader->text().substr(0, 200);
    output.close();
    const std::regex written("^line \\d+ p{100}$");
    const std::regex dropped(
        R"(^.* \[WARNING\] Tumbleforge: Log file output dropped (\d+) line\(s\) it could not take; it takes lines again$)");
    std::size_t kept = 0;
    std::size_t counted = 0;
    std::size_t notes_seen = 0;
    const std::vector<std::string> lines = test::lines_of(reader->text());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      std::smatch found;
      if (line.size() > 1000) {
        ADD_FAILURE() << "a line of " << line.size() << " bytes";
      } else if (std::regex_match(line, found, dropped)) {
        counted += std::stoul(found[1]);
        ++notes_seen;
      } else if (std::regex_match(line, written)) {
        ++kept;
      } else if (line != "after") {
        // A terminal may take a part of a line: the rest is dropped, counted, and the note ends it.
        const bool cut = c.stall == Stall::terminal_unread && i + 1 < lines.size() &&
                         std::regex_match(lines[i + 1], dropped);
        if (!cut) ADD_FAILURE() << "a torn line: " << line.substr(0, 80);
      }
    }
    EXPECT_EQ(notes_seen, 1u);
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(kept + counted, static_cast<std::size_t>(emitted));
    EXPECT_EQ(lines.back(), "after");
  }
  std::signal(SIGPIPE, previous_sigpipe);
}

// Lines for which no file stands at the path and the file open has no name
// left (removed, a pipe with no reader or a folder made there, a pipe
// renamed over it again and again) are in no file: the log lets that file
// go and counts them, and once a file begins again at the path it first
// says how many were lost, then why it is new. Every line is in a file or
// counted.
TEST(RotatingFileTest, LinesWithNoFileToGoIntoAreCountedAsLost) {
  enum class Change { pipe_made, folder_made, pipes_renamed_over };
  struct Case {
    const char* name;
    Change change;
    const char* why;  // after the path
  };
  const Case cases[] = {
      {"the file removed and a pipe made there", Change::pipe_made, " names a pipe with no reader yet"},
      {"the file removed and a folder made there", Change::folder_made,
       " cannot be made again: something else is at its path (a folder, not a regular file), left as it is"},
      {"a pipe renamed over it again and again", Change::pipes_renamed_over,
       " names a pipe with no reader yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path file = root.path() / "logs" / "server.log";
    ManualClock clock;
    RotatingFileLogOutput output(file, MIN_LOG_ROTATE_BYTES, 3, clock);
    output.write("before");
    output.flush();
    auto put_there = [&] {
      switch (c.change) {
        case Change::pipe_made:
          fs::remove(file);
          ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
          break;
        case Change::folder_made:
          fs::remove(file);
          fs::create_directory(file);
          break;
        case Change::pipes_renamed_over: {
          const fs::path made = root.path() / "logs" / "made.pipe";
          ASSERT_EQ(::mkfifo(made.c_str(), 0600), 0);
          fs::rename(made, file);
          break;
        }
      }
    };
    put_there();
    int emitted = 0;
    for (int round = 0; round < 6; ++round) {
      for (int i = 0; i < 50; ++i) output.write("line " + std::to_string(emitted++));
      output.flush();
      clock.advance(0.5);
      if (c.change == Change::pipes_renamed_over) put_there();
    }
    EXPECT_EQ(output.failing(), file.string() + c.why);
    EXPECT_FALSE(test::holds_removed_file(file)) << "the removed file's space is still taken";
    fs::remove_all(file);
    clock.advance(1.0);
    output.flush();
    EXPECT_EQ(output.failing(), "");
    output.write("back");
    output.close();
    std::vector<std::string> lines = test::lines_of(test::read_file(file));
    ASSERT_EQ(lines.size(), 3u) << test::read_file(file);
    EXPECT_TRUE(lines[0].ends_with("[WARNING] Tumbleforge: Log file output lost " + std::to_string(emitted) +
                                   " line(s) (" + file.string() + c.why + "); it writes again"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("Log file " + file.string() + NEW_FILE_NOTE)) << lines[1];
    EXPECT_EQ(lines[2], "back");
  }
}

// An operator's link at the log's path (put there before the start, or in
// place of the file, moved to where the link points) is written through and never renamed, so the
// log never rotates it: the file it points at takes every line, past the
// limit, which is said once. Its backups' names stay free.
TEST(RotatingFileTest, ALinkAtThePathIsWrittenThroughAndNeverRenamed) {
  const bool cases[] = {true, false};  // made before the start, else in place of the file later
  for (const bool before_the_start : cases) {
    SCOPED_TRACE(before_the_start ? "before the start" : "in place of the file");
    test::TempRoot root;
    const fs::path logs = root.path() / "logs";
    const fs::path file = logs / "server.log";
    const fs::path outside = root.path() / "elsewhere" / "server.log";
    const long long limit = 200;
    root.write("elsewhere/server.log", "");
    fs::create_directories(logs);
    if (before_the_start) fs::create_symlink(outside, file);
    ManualClock clock;
    RotatingFileLogOutput output(file, limit, 3, clock);
    int next = 0;
    if (!before_the_start) {
      output.write(numbered_line(next++));
      output.flush();
      // The operator's way: the file moved where it is wanted, a link in its place.
      fs::rename(file, outside);
      fs::create_symlink(outside, file);
    }
    std::vector<std::string> notes;
    const int emitted = 30;
    for (; next < emitted; ++next) {
      output.write(numbered_line(next));
      output.flush();
      for (std::string note = output.take_note(); !note.empty(); note = output.take_note())
        notes.push_back(note);
      clock.advance(0.5);
    }
    output.close();
    ASSERT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), outside);
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs / "server.log.1"))) << "the link was renamed";
    const std::string held =
        "Log file " + file.string() +
        " cannot be rotated: it is a symbolic link, written through and never renamed; it "
        "grows past its limit of " +
        std::to_string(limit) + " bytes until it can be";
    EXPECT_EQ(std::count(notes.begin(), notes.end(), held), 1) << (notes.empty() ? "" : notes.back());
    std::vector<std::string> kept;
    for (const std::string& line : test::lines_of(test::read_file(outside)))
      if (line.starts_with("line ")) kept.push_back(line);
    std::vector<std::string> every;
    for (int i = 0; i < emitted; ++i) every.push_back(numbered_line(i));
    EXPECT_EQ(kept, every);
  }
}

// A log on a full disk whose file is cut short from outside (`: >
// server.log`, a copy-and-truncate rotation) and that fills again: the
// failed write is cut back to the end the file really had, never past it,
// so the file holds no NUL byte and no torn line, and every line is either
// in it or counted as lost.
TEST(RotatingFileTest, AFileCutShortFromOutsideIsCutBackToItsRealEnd) {
  struct Case {
    const char* name;
    bool small_filesystem;  // else a file size limit
  };
  const Case cases[] = {{"a file size limit", false}, {"a full filesystem", true}};
  const std::string padding(100, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path logs = root.path() / "logs";
    const fs::path file = logs / "server.log";
    std::optional<test::SmallFilesystem> small;
    std::optional<test::FileSizeLimit> size_limit;
    if (c.small_filesystem) {
      small.emplace(logs, "64k");
      if (small->empty()) {
        std::printf("skipped: no filesystem can be mounted here\n");
        continue;
      }
    } else {
      size_limit.emplace(8192);
    }
    ManualClock clock;
    RotatingFileLogOutput output(file, MIN_LOG_ROTATE_BYTES, 3, clock);
    int emitted = 0;
    auto fill = [&] {
      for (const int end = emitted + 1000; emitted < end; ++emitted)
        output.write("line " + std::to_string(emitted) + " " + padding);
      output.flush();
    };
    fill();
    ASSERT_FALSE(output.failing().empty());
    const std::size_t cut_away = test::lines_of(test::read_file(file)).size();
    fs::resize_file(file, 0);
    output.flush();  // room again: the count of what was lost goes first
    ASSERT_EQ(output.failing(), "");
    fill();
    ASSERT_FALSE(output.failing().empty());
    // Room for good, so that the last count is written too.
    if (c.small_filesystem) {
      small->resize("1m");
    } else {
      size_limit.reset();
    }
    output.flush();
    EXPECT_EQ(output.failing(), "");
    output.close();
    const std::string text = test::read_file(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\0'), 0) << "of " << text.size() << " bytes";
    EXPECT_TRUE(text.ends_with("\n"));
    const std::regex written("^line \\d+ p+$");
    const std::regex note(
        R"(^.* \[WARNING\] Tumbleforge: Log file output lost (\d+) line\(s\) \((.*)\); it writes again$)");
    std::size_t kept = 0;
    std::size_t lost = 0;
    for (const std::string& line : test::lines_of(text)) {
      std::smatch found;
      // No line of ours is this long; the matcher's recursion would not take one.
      if (line.size() > 1000) {
        ADD_FAILURE() << "a line of " << line.size() << " bytes";
      } else if (std::regex_match(line, found, note)) {
        lost += std::stoul(found[1]);
      } else if (std::regex_match(line, written)) {
        ++kept;
      } else {
        ADD_FAILURE() << "a torn line: " << line.substr(0, 80);
      }
    }
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(cut_away + kept + lost, static_cast<std::size_t>(emitted));
  }
}

}  // namespace
}  // namespace tf
