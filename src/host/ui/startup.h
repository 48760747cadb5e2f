#pragma once

// The window program's start: the two modes that open no window
// (--version, --self-check), one window per state folder, fonts and scaling,
// then the main window until it closes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/host_paths.h"
#include "host/ui/app.h"

namespace tf::host::ui {

inline constexpr double SCALING_THRESHOLD = 1.15;
inline constexpr double SCALING_CAP = 3.0;
inline constexpr const char* ALREADY_OPEN_TEXT =
    "Tumbleforge Server is already open. Look for its window on the taskbar.";
// The files the window program ships beside itself, relative to its folder.
inline constexpr const char* BUNDLED_FILES[] = {"assets/tumbleforge-server.png", "fonts/OFL.txt",
                                                "fonts/BarlowCondensed-Bold.ttf"};

// What a test replaces in the program's start; empty members take the real ones.
struct StartupHooks {
  std::optional<std::filesystem::path> root;  // the application root; the program's folder by default
  std::shared_ptr<Dialogs> dialogs;
  AppServices services;
};

// The exit status of the program for its command line (argv[0] is the
// program). Reuses the toolkit application when one exists.
int main_entry(int argc, char** argv, StartupHooks hooks = {});

// root/VERSION read as UTF-8 with surrounding blanks removed; "dev" when it cannot be read.
std::string read_version_text(const std::filesystem::path& root);

// Loads the server's configuration loader and mode registry once, so the
// first save does not wait for them; never fails.
void warm_up_validator();

// The widget scaling for a display of `dpi` dots per inch (none or 0: not
// known): dpi / 96 when that exceeds 1.15, at most 3.0; none otherwise.
std::optional<double> scaling_factor(std::optional<double> dpi);

// The folder the window program's bundled files live in: its own folder.
std::filesystem::path program_folder();

// The problems of an installation, one sentence each; empty when complete.
// `packaged` asks for the server executable beside the window program too.
std::vector<std::string> self_check(const HostPaths& paths, const std::filesystem::path& folder,
                                    bool packaged);

// Registers the bundled fonts and tells whether a heading family is
// available; the family chosen for headings, or none for the body family.
std::optional<std::string> detect_heading_font(const std::filesystem::path& fonts_dir);

}  // namespace tf::host::ui
