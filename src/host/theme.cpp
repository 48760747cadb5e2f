/*
 * Chooses font families by host system, finds the value paired with a level name, and adds a
 * folder of fonts to fontconfig for this process. The family and level functions only read
 * constants or the table they are given. Font registration first checks the folder for usable
 * files, so fontconfig is not loaded when there is nothing to add.
 */
#include "host/theme.h"

#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace tf::host::theme {

std::string_view body_family(HostSystem system) {
  switch (system) {
    case HostSystem::windows:
      return "Segoe UI";
    case HostSystem::macos:
      return "Helvetica Neue";
    case HostSystem::other:
      break;
  }
  return "DejaVu Sans";
}

std::string_view mono_family(HostSystem system) {
  switch (system) {
    case HostSystem::windows:
      return "Consolas";
    case HostSystem::macos:
      return "Menlo";
    case HostSystem::other:
      break;
  }
  return "DejaVu Sans Mono";
}

// Matches exactly, including case, and the first match wins. An unknown level gives an empty view;
// a found value still points at the table's text.
std::string_view lookup(const std::array<std::pair<std::string_view, std::string_view>, 4>& table,
                        std::string_view level) {
  for (const auto& [name, value] : table) {
    if (name == level) return value;
  }
  return {};
}

std::string_view level_colour(std::string_view level) {
  for (const auto& [name, value] : LEVEL_COLOURS) {
    if (name == level) return value;
  }
  return {};
}

namespace {

// A folder that is missing or cannot be opened gives an empty list, just like one without fonts.
std::vector<std::filesystem::path> theme_font_files(const std::filesystem::path& fonts_dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(fonts_dir, ec);
  if (ec) return out;
  for (const std::filesystem::directory_entry& entry : it) {
    std::error_code type_ec;
    // The suffix comparison is case-sensitive, so "A.TTF" is skipped. With type_ec, a failed type
    // query skips the entry instead of throwing.
    if (entry.path().extension() == ".ttf" && entry.is_regular_file(type_ec)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool register_fonts(const std::filesystem::path& fonts_dir) {
  if (theme_font_files(fonts_dir).empty()) return false;
#if defined(_WIN32) || defined(__APPLE__)
  // The Windows and macOS registrations belong to those platforms' window builds.
  return false;
#else
  // fontconfig is loaded at run time so that the toolkit-free core never needs it to start.
  void* library = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) library = ::dlopen("libfontconfig.so", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  using AddDir = int (*)(void* config, const unsigned char* dir);
  const auto add_dir = reinterpret_cast<AddDir>(::dlsym(library, "FcConfigAppFontAddDir"));
  // The library stays loaded: the fonts it now knows live in its current configuration.
  if (add_dir == nullptr) return false;
  const std::string dir = fonts_dir.string();
  // A null config means fontconfig's current configuration.
  return add_dir(nullptr, reinterpret_cast<const unsigned char*>(dir.c_str())) != 0;
#endif
}

}  // namespace tf::host::theme
