/*
 * Turns the command line into an exit status. main_entry finds the paths first, then answers
 * --version or --self-check on the console or hands over to startup_window, and reports a
 * std::exception from any of these with status 1. startup_window goes in a fixed order: toolkit
 * application, instance lock, saved state, fonts and scaling, window, event loop. Fonts and
 * scaling precede the window because its widgets take both into their style sheets while being
 * built.
 */
#include "host/ui/startup.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QScreen>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/file_streams.h"
#include "host/config_document.h"
#include "host/gui_state.h"
#include "host/host_text.h"
#include "host/single_instance.h"
#include "host/theme.h"
#include "host/ui/widgets.h"
#include "runtime/paths.h"

namespace tf::host::ui {

namespace fs = std::filesystem;

std::string read_version_text(const fs::path& root) {
  // A version number: a pipe there would hold the window's start, and a
  // regular file of more than 4 KiB holds none.
  std::error_code error;
  const std::optional<std::string> text =
      read_file_at_most(root / "VERSION", 4096, error, FileKinds::regular_only);
  // Text that was read is returned trimmed even if nothing is left of it; only a failed read gives
  // "dev".
  if (!text) return "dev";
  return std::string(trim_blanks(*text));
}

void warm_up_validator() {
  try {
    (void)validate_text("[server]\nport = 32887\n");
  } catch (...) {
  }
}

std::optional<double> scaling_factor(std::optional<double> dpi) {
  // 120 dots per inch give 1.25, which is used; 110 give about 1.146 and so none; 384 give 4.0,
  // cut to 3.0. A missing, zero or negative value counts as 1.0 and gives none too.
  const double factor = dpi && *dpi > 0.0 ? *dpi / 96.0 : 1.0;
  if (factor <= SCALING_THRESHOLD) return std::nullopt;
  return std::min(factor, SCALING_CAP);
}

fs::path program_folder() { return executable_path().parent_path(); }

std::vector<std::string> self_check(const HostPaths& paths, const fs::path& folder, bool packaged) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const char* relative : BUNDLED_FILES) {
    // With an error_code a path that cannot be examined gives false instead of throwing, so it is
    // listed as missing and the check goes on.
    if (!fs::is_regular_file(folder / relative, ec)) found.push_back(std::string("missing bundled file server_gui/") + relative);
  }
  // The toolkit draws nothing without a platform plugin.
  const fs::path platforms =
      fs::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) / "platforms";
  bool any_plugin = false;
  // A folder that cannot be opened sets ec and yields the end iterator, so the loop is skipped and
  // the plugins are reported missing.
  for (fs::directory_iterator it(platforms, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".so" || it->path().extension() == ".dll" || it->path().extension() == ".dylib") {
      any_plugin = true;
      break;
    }
  }
  if (!any_plugin) found.push_back("the window toolkit's platform plugins are missing from " + platforms.string());
  if (packaged && !fs::exists(paths.server_executable(), ec))
    found.push_back("missing server executable " + paths.server_executable().string());
  return found;
}

std::optional<std::string> detect_heading_font(const fs::path& fonts_dir) {
  std::optional<std::string> bundled;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(fonts_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".ttf") files.push_back(it->path());
  // Directory order is unspecified; sorting registers the fonts in the same order on each run.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    // The font database needs the toolkit application to exist already. A file that cannot be
    // loaded gives -1 and is skipped.
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
    if (id < 0) continue;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (file.filename() == "BarlowCondensed-Bold.ttf" && !families.isEmpty())
      bundled = families.front().toStdString();
  }
  // The preferred family wins whether it was just registered or already installed; otherwise the
  // name read from the bold file is used, if that file loaded.
  if (QFontDatabase::families().contains(qstr(theme::HEADING_FAMILY))) return std::string(theme::HEADING_FAMILY);
  return bundled;
}

namespace {

bool startup_has(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr && flag == argv[i]) return true;
  return false;
}

int startup_window(int argc, char** argv, const HostPaths& paths, StartupHooks& hooks) {
  std::unique_ptr<QApplication> owned;
  if (QApplication::instance() == nullptr) {
#ifdef __linux__
    // The window scales itself from the display's density (below).
    if (qEnvironmentVariableIsEmpty("QT_ENABLE_HIGHDPI_SCALING")) qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
#endif
    // The toolkit reads the scaling variable as it starts, so it must be set before this. Declared
    // first, owned outlives the dialogs and the lock.
    owned = std::make_unique<QApplication>(argc, argv);
  }
  std::shared_ptr<Dialogs> dialogs = hooks.dialogs ? hooks.dialogs : std::make_shared<QtDialogs>();

  SingleInstance lock(paths.lock_file());
  // A second start leaves here, before the saved state is loaded.
  if (!lock.acquire()) {
    std::cerr << ALREADY_OPEN_TEXT << std::endl;
    dialogs->info(nullptr, ALREADY_OPEN_TEXT);
    return 1;
  }
  try {
    GuiState state = GuiState::load(paths.gui_state());
    set_heading_family(detect_heading_font(program_folder() / "fonts"));
#ifdef __linux__
    std::optional<double> dpi;
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr)
      dpi = screen->logicalDotsPerInch();
    set_widget_scaling(scaling_factor(dpi).value_or(1.0));
#endif
    AppServices services = hooks.services;
    services.dialogs = dialogs;
    int status = 0;
    {
      // The inner block destroys the window before the lock is released: the window holds a
      // pointer to the lock, and no other start may get in while it is still closing.
      App window(paths, std::move(state), &lock, std::move(services));
      window.show();
      status = QApplication::exec();
    }
    lock.release();
    return status;
  } catch (...) {
    lock.release();
    throw;
  }
}

}  // namespace

int main_entry(int argc, char** argv, StartupHooks hooks) {
  try {
    const HostPaths paths = HostPaths::discover(hooks.root);
    // Tested first, so --version wins when both flags are given.
    if (startup_has(argc, argv, "--version")) {
      std::cout << "TumbleforgeServer " << read_version_text(paths.root) << std::endl;
      return 0;
    }
    if (startup_has(argc, argv, "--self-check")) {
      std::error_code ec;
      const bool packaged = fs::exists(paths.root / "VERSION", ec);
      const std::vector<std::string> found = self_check(paths, program_folder(), packaged);
      for (const std::string& problem : found) std::cerr << problem << "\n";
      std::cerr.flush();
      return found.empty() ? 0 : 1;
    }
    return startup_window(argc, argv, paths, hooks);
  } catch (const std::exception& error) {
    std::cerr << "Tumbleforge Server: " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace tf::host::ui
