/*
 * Carries the window's remembered fields to and from one JSON object. Loading starts from a
 * default-constructed state and overwrites a field only when the file holds a value of the right
 * type, so each bad member costs just its own field. Saving builds the object afresh from the
 * fields, so nothing from the old file survives except what was loaded.
 */
#include "host/gui_state.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/file_replace.h"
#include "base/file_streams.h"

namespace tf::host {
namespace fs = std::filesystem;

namespace {

using GuiJson = nlohmann::ordered_json;

// A missing member or a wrong type leaves `field` alone, which is how the defaults set by the
// caller's fresh state survive.
void take_text(const GuiJson& object, const char* key, std::string& field) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_string()) field = it->get<std::string>();
}

void take_flag(const GuiJson& object, const char* key, bool& field) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) field = it->get<bool>();
}

}  // namespace

GuiState GuiState::load(const fs::path& path) {
  GuiState state;
  // A few fields of the window's own: a regular file of more than 1 MiB is none of its.
  std::error_code error;
  const std::optional<std::string> raw = read_file_at_most(path, 1u << 20, error, FileKinds::regular_only);
  if (!raw) return state;
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // line turns into the defaults.
  const GuiJson object = GuiJson::parse(*raw, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return state;
  take_text(object, "geometry", state.geometry);
  take_flag(object, "zoomed", state.zoomed);
  take_text(object, "tab", state.tab);
  take_flag(object, "first_run", state.first_run);
  take_flag(object, "steam_p2p", state.steam_p2p);
  take_flag(object, "auto_forward", state.auto_forward);
  take_text(object, "console_level", state.console_level);
  take_flag(object, "console_autoscroll", state.console_autoscroll);
  take_text(object, "appearance", state.appearance);
  take_flag(object, "port_default_applied", state.port_default_applied);
  if (const auto extra = object.find("extra"); extra != object.end() && extra->is_object())
    state.extra = extra->dump();
  return state;
}

bool GuiState::save(const fs::path& path) const {
  // `extra` is a plain string that other code can set to anything, so text that isn't a JSON
  // object is replaced by an empty object, the one kind `load` accepts back.
  GuiJson extra_object = GuiJson::parse(extra, nullptr, false);
  if (extra_object.is_discarded() || !extra_object.is_object()) extra_object = GuiJson::object();
  GuiJson object = GuiJson::object();
  object["geometry"] = geometry;
  object["zoomed"] = zoomed;
  object["tab"] = tab;
  object["first_run"] = first_run;
  object["steam_p2p"] = steam_p2p;
  object["auto_forward"] = auto_forward;
  object["console_level"] = console_level;
  object["console_autoscroll"] = console_autoscroll;
  object["appearance"] = appearance;
  object["port_default_applied"] = port_default_applied;
  object["extra"] = std::move(extra_object);
  std::string text;
  try {
    // Characters outside ASCII are written as escapes; invalid UTF-8 is replaced.
    text = object.dump(2, ' ', true, GuiJson::error_handler_t::replace);
  } catch (const std::exception&) {
    // Serialisation is finished before the file is touched, so a failure here leaves the disk
    // unchanged.
    return false;
  }

  std::error_code error;
  return replace_file(path, text, error, {.keep_mode = true, .make_folder = true});
}

}  // namespace tf::host
