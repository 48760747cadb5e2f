#pragma once

// Shared pieces of the window tests: scripted dialogs, an application root
// with the real console server or a shell stand-in, and a window built on it.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "host/ui/app.h"
#include "host/ui/dialogs.h"
#include "host/ui/pages.h"
#include "support/harness.h"
#include "voxel/map_generator.h"

namespace tf::host::ui::test_ui {

namespace fs = std::filesystem;

struct Box {
  std::string kind;  // "info", "warning", "error", "yes_no", "yes_no_cancel", "save_file", "choose_folder"
  std::string text;
  BoxIcon icon = BoxIcon::info;
};

// Records every box and answers from a script (yes when the script is empty).
class ScriptedDialogs final : public Dialogs {
 public:
  void info(QWidget*, const std::string& text) override { record({"info", text}); }
  void warning(QWidget*, const std::string& text) override { record({"warning", text}); }
  void error(QWidget*, const std::string& text) override { record({"error", text}); }
  bool ask_yes_no(QWidget*, const std::string& text, BoxIcon icon) override {
    record({"yes_no", text, icon});
    std::lock_guard lock(mutex_);
    if (yes_no_.empty()) return true;
    const bool answer = yes_no_.front();
    yes_no_.pop_front();
    return answer;
  }
  Answer ask_yes_no_cancel(QWidget*, const std::string& text) override {
    record({"yes_no_cancel", text});
    std::lock_guard lock(mutex_);
    if (three_way_.empty()) return Answer::yes;
    const Answer answer = three_way_.front();
    three_way_.pop_front();
    return answer;
  }
  std::optional<fs::path> save_file(QWidget*, const std::string& caption, const fs::path&,
                                    const std::string&) override {
    record({"save_file", caption});
    std::lock_guard lock(mutex_);
    return save_path_;
  }
  std::optional<fs::path> choose_folder(QWidget*, const std::string& caption) override {
    record({"choose_folder", caption});
    std::lock_guard lock(mutex_);
    return folder_;
  }
  // The folder the next folder choosers return (none: cancelled).
  void answer_folder(std::optional<fs::path> folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
  }
  // The file the next save dialogs choose (none: cancelled).
  void answer_save_file(std::optional<fs::path> path) {
    std::lock_guard lock(mutex_);
    save_path_ = std::move(path);
  }

  void answer_yes_no(bool answer) {
    std::lock_guard lock(mutex_);
    yes_no_.push_back(answer);
  }
  void answer_three_way(Answer answer) {
    std::lock_guard lock(mutex_);
    three_way_.push_back(answer);
  }
  std::vector<Box> boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
  }
  std::vector<Box> boxes_of(const std::string& kind) const {
    std::vector<Box> out;
    for (const Box& box : boxes())
      if (box.kind == kind) out.push_back(box);
    return out;
  }

 private:
  void record(Box box) {
    std::lock_guard lock(mutex_);
    boxes_.push_back(std::move(box));
  }
  mutable std::mutex mutex_;
  std::vector<Box> boxes_;
  std::deque<bool> yes_no_;
  std::deque<Answer> three_way_;
  std::optional<fs::path> save_path_;
  std::optional<fs::path> folder_;
};

inline const std::string SECRET_ADMIN = "[admin]\npassword = \"a-long-enough-secret\"\n";

// An application root for one test.
class UiRoot {
 public:
  const fs::path& path() const { return root_.path(); }
  fs::path write(const std::string& relative, const std::string& contents) const {
    return root_.write(relative, contents);
  }

  // The real console server with a generated map and a free port.
  int install_real_server() {
    link_built("apps/tumbleforge/Tumbleforge", "Tumbleforge");
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::hills);
    write("maps/hills.vxl", std::string(map.begin(), map.end()));
    const int port = test::free_udp_port();
    write("config.toml", SECRET_ADMIN + "[bots]\nenabled = false\n[server]\nport = " + std::to_string(port) +
                             "\n[game]\ndefault_map = \"hills\"\n");
    return port;
  }

  // What the server's full check (--check) wants beside it besides config and
  // maps: the release version, one prefab model and the bot worker.
  void install_release_files() {
    write("VERSION", "1.0.0\n");
    fs::create_directories(path() / "prefabs");
    fs::copy_file(test::source_dir() / "tests" / "fuzz" / "corpus" / "kv6" / "cube2.kv6",
                  path() / "prefabs" / "cube.kv6", fs::copy_options::overwrite_existing);
    link_built("apps/tumbleforge/TumbleforgeAI", "TumbleforgeAI");
  }

  // A shell script in the server's place: `body` runs after the status file
  // path (from --status-file) is in $status.
  void install_stub_server(const std::string& body) {
    const fs::path script = write("Tumbleforge",
                                  "#!/bin/sh\n"
                                  "status=\"\"\n"
                                  "while [ $# -gt 0 ]; do\n"
                                  "  if [ \"$1\" = --status-file ]; then status=\"$2\"; shift; fi\n"
                                  "  shift\n"
                                  "done\n" +
                                      body + "\n");
    ::chmod(script.c_str(), 0755);
    // The loader checks that the start map exists; a stand-in never reads it.
    if (!fs::exists(path() / "maps" / "hills.vxl")) write("maps/hills.vxl", "stand-in map");
    if (!fs::exists(path() / "config.toml"))
      write("config.toml", SECRET_ADMIN + "[bots]\nenabled = false\n[server]\nport = 32887\n");
  }

  void link_built(const std::string& built_relative, const std::string& name) const {
    const fs::path built = test::binary_dir() / built_relative;
    std::error_code ec;
    fs::create_hard_link(built, path() / name, ec);
    if (ec) fs::copy_file(built, path() / name, fs::copy_options::overwrite_existing);
  }

 private:
  test::TempRoot root_;
};

inline GuiState settled_state() {
  GuiState state;
  state.first_run = false;
  state.port_default_applied = true;
  return state;
}

inline AppServices quiet_services(std::shared_ptr<ScriptedDialogs> dialogs) {
  AppServices services;
  services.dialogs = std::move(dialogs);
  services.public_ip = [] { return std::optional<std::string>(); };
  services.lan_ip = [] { return std::optional<std::string>("192.168.1.20"); };
  services.update_checker = [](std::string_view, const std::string&) -> std::optional<ServerRelease> {
    return std::nullopt;
  };
  services.open_url = [](const std::string&) {};
  services.open_folder = [](const fs::path&) {};
  services.a2s_probe = [](const std::string&, int) { return false; };
  services.router_external = [] { return std::optional<std::string>(); };
  services.workshop_libraries = std::vector<fs::path>{};
  services.warm_up_validator = false;
  return services;
}

inline bool wait_for(const std::function<bool()>& condition, int milliseconds) {
  return QTest::qWaitFor(condition, milliseconds);
}

}  // namespace tf::host::ui::test_ui
