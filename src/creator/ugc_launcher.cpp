/*
 * Turns a command line into a running server that hosts the map editor for one project. Arguments
 * are parsed, overlaid on the defaults of the [map_creator] table, and resolved to a folder and a
 * slug; the project is then loaded or created, and the result is captured in a transform that
 * rewrites the loaded ServerConfig. The order matters: the transform needs a prepared project, and
 * the editor mode has to be registered before the server starts. The steps that read configuration
 * and prepare the project signal trouble by throwing, which run_map_creator turns into one line on
 * standard error and exit status 1.
 */
#include "creator/ugc_launcher.h"

#include <unistd.h>

#include "base/log_console.h"
#include "base/outliving_threads.h"
#include "core/serve.h"
#include "creator/single_mode_host.h"
#include "creator/ugc_mode.h"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/client_text.h"
#include "discovery/community_master.h"
#include "gamedata/constants.h"
#include "modes/mode_registry.h"
#include "runtime/cli.h"
#include "runtime/config.h"
#include "runtime/config_file.h"
#include "runtime/config_validators.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

// Never waits on the console; the end of the process gives a full one its bounded time.
void map_creator_print(std::FILE* stream, std::string_view text) {
  // A stream other than stdout ends up on standard error.
  write_console_line(stream == stdout ? STDOUT_FILENO : STDERR_FILENO, text);
}

// Folds ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged. "TDM" becomes "tdm".
std::string launcher_fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into the caller's text and must not outlive it. For "  tdm " the first
// non-blank is at 2 and the last at 4, which gives a length of 3.
std::string_view launcher_trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  // Text made of blanks alone has to leave here, since substr would throw when given npos as its
  // start.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Joins the codes in table order for the error message about a bad target_mode, so the message
// follows UGC_TARGET_MODES by itself.
std::string target_mode_list() {
  std::string text;
  for (std::string_view mode : UGC_TARGET_MODES) {
    if (!text.empty()) text += ", ";
    text += mode;
  }
  return text;
}

}  // namespace

// ------------------------------------------------------------------ the command line

const VariantCommandLine& map_creator_parser() {
  // Built on the first call and kept until the process ends, so the returned reference stays valid
  // and the parse and the help text share one option table.
  static const VariantCommandLine parser(
      MAP_CREATOR_PROGRAM, MAP_CREATOR_DESCRIPTION,
      {
          {"--version", "", "print version and exit", 1},
          {"--check", "", "validate the server plus all retail UGC baseplates and prefabs", 1},
          {"--config", "CONFIG", "load a TOML file for this process without changing config.toml"},
          {"--project", "PROJECT",
           "project name or path to a .ugc sidecar (default: [map_creator].project or MyUGCMap)"},
          {"--output-dir", "OUTPUT_DIR", "directory for new project triplets (default: ugc-projects)", 2},
          {"--publish-root", "PUBLISH_ROOT",
           "retail hosted_ugc catalog root; projects are saved under its maps/ child so the stock Publish "
           "Map menu "
           "can discover them",
           2},
          {"--terrain", "TERRAIN", "terrain for a new project (default: grassland)"},
          {"--target-mode", "TARGET_MODE", "validation/game mode authored by editor objects (default: tdm)"},
          {"--title", "TITLE", "new-project display title"},
          {"--prefab-set", "{0,1,2,3,4,5}", ""},
          {"--description", "DESCRIPTION", "new-project description"},
          {"--author", "AUTHOR", "new-project author"},
          {"--retail-root", "RETAIL_ROOT", "Jack of Picks directory containing ugc/maps and ugc/kv6"},
          {"--overwrite", "", "replace an existing project from the selected baseplate"},
          {"--port", "PORT", "override config.toml's UDP port for this editor process"},
          {"--control-stdin", "", "stop cleanly on parent stdin 'shutdown' or EOF"},
      });
  return parser;
}

namespace {

// Serves both as the check during the parse and as the conversion after it. " 4 " gives 4; "3x" is
// refused because from_chars stops before the end, and so is a number too large for an int. "7"
// converts, but fails the range test below and gets the other message.
int prefab_set_value(const std::string& value) {
  const std::string_view text = launcher_trim(value);
  int number = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw ArgumentTypeError("invalid int value: '" + value + "'");
  }
  // A separate message from the one above: the text was a number, but not one of the choices.
  if (number < 0 || number > 5) {
    throw ArgumentTypeError(fmt::format("invalid choice: {} (choose from 0, 1, 2, 3, 4, 5)", number));
  }
  return number;
}

}  // namespace

std::string map_creator_help_text() {
  return map_creator_parser().help_text();
}

MapCreatorCommandLine parse_map_creator_command_line(const std::vector<std::string>& args) {
  // The callback throws away the converted numbers. It is there so that a bad --prefab-set or
  // --port is refused while the parser is still running; the same two functions run again below to
  // get the values.
  const VariantArguments parsed =
      map_creator_parser().parse(args, [](std::string_view option, const std::string& value) {
        if (option == "--prefab-set") prefab_set_value(value);
        if (option == "--port") parse_port(value);
      });
  MapCreatorCommandLine result;
  // A set exit_status means the answer is already finished, so a caller has to look at it before
  // using the arguments, as run_map_creator does.
  result.exit_status = parsed.exit_status;
  result.out_text = parsed.out_text;
  result.err_text = parsed.err_text;
  MapCreatorArguments& a = result.arguments;
  a.version = parsed.has("--version");
  a.check = parsed.has("--check");
  a.overwrite = parsed.has("--overwrite");
  a.control_stdin = parsed.has("--control-stdin");
  // Options that were not given stay nullopt here. The overlay depends on that to tell where a
  // table key may step in.
  if (auto value = parsed.value("--config")) a.config = fs::path(*value);
  a.project = parsed.value("--project");
  a.output_dir = parsed.value("--output-dir");
  a.publish_root = parsed.value("--publish-root");
  a.terrain = parsed.value("--terrain");
  a.target_mode = parsed.value("--target-mode");
  a.title = parsed.value("--title");
  a.description = parsed.value("--description");
  a.author = parsed.value("--author");
  a.retail_root = parsed.value("--retail-root");
  if (auto value = parsed.value("--prefab-set")) a.prefab_set = prefab_set_value(*value);
  if (auto value = parsed.value("--port")) a.port = parse_port(*value);
  return result;
}

// ------------------------------------------------------------------ [map_creator]

namespace {

// A key's value as text; nothing when absent or empty.
std::optional<std::string> mc_node_text(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  std::string text;
  // Each as_ call yields null unless the node has that type, so the first match decides. A title
  // written as a bare 2024 becomes "2024" and one written as true becomes "True"; other kinds,
  // such as dates, take their text from the stream operator.
  if (const auto* s = node->as_string()) {
    text = s->get();
  } else if (const auto* b = node->as_boolean()) {
    text = b->get() ? "True" : "False";
  } else if (const auto* i = node->as_integer()) {
    text = std::to_string(i->get());
  } else if (const auto* f = node->as_floating_point()) {
    text = fmt::format("{}", f->get());
  } else {
    node->visit([&text](const auto& value) {
      std::ostringstream out;
      out << value;
      text = out.str();
    });
  }
  // An empty string counts as absent, so project = "" in the table still leads to the built-in
  // name.
  if (text.empty()) return std::nullopt;
  return text;
}

// The same rule for command-line values: --title "" is treated as if the option had not been
// given.
bool mc_given(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}

}  // namespace

// Works on its own copy and fills only what the command line left absent or empty, so a
// command-line value wins over the table. Just the project name gets a built-in default here; the
// defaults for terrain, mode, title and the other texts wait until prepare_ugc_project knows that
// it is creating a new project. The port and the overwrite flag are not looked up in the table.
MapCreatorArguments apply_map_creator_config(MapCreatorArguments a, const RuntimePaths& paths) {
  toml::table defaults;
  std::error_code ec;
  // No configuration file is a normal case and leaves the defaults empty. With config_text set,
  // the read goes ahead even if no file exists at the path.
  if (paths.config_text || fs::exists(paths.config, ec)) {
    std::error_code read_error;
    const std::optional<std::string> text = read_selected_config(paths, read_error);
    // A file that exists but cannot be read stops the start, rather than quietly running with
    // built-in defaults in place of the user's.
    if (!text)
      throw UGCValueError("cannot read Map Creator defaults from " + paths.config.string() + ": " +
                          config_read_failure(read_error));
    try {
      toml::table root = toml::parse(*text, paths.config.string());
      if (const toml::node* section = root.get("map_creator")) {
        if (!section->is_table()) throw UGCValueError("config.toml [map_creator] must be a TOML table");
        // Copied out because root and the nodes it owns end with this block, while key() below
        // hands out pointers into defaults.
        defaults = *section->as_table();
      }
    } catch (const toml::parse_error& error) {
      throw UGCValueError("cannot read Map Creator defaults from " + paths.config.string() + ": " +
                          std::string(error.description()));
    }
  }
  // Yields null for an absent key; the pointers stay valid as long as defaults does.
  auto key = [&](const char* name) { return defaults.get(name); };

  if (!mc_given(a.project)) a.project = mc_node_text(key("project")).value_or("MyUGCMap");

  // The two folder options form one choice. Naming either on the command line skips both table
  // keys, so a publish_root in the table cannot clash with --output-dir. The table is read only
  // when neither was given, and setting both keys there is an error.
  if (mc_given(a.output_dir)) {
    a.publish_root.reset();
  } else if (mc_given(a.publish_root)) {
    a.output_dir.reset();
  } else {
    a.output_dir = mc_node_text(key("output_dir"));
    a.publish_root = mc_node_text(key("publish_root"));
    if (a.output_dir && a.publish_root) {
      throw UGCValueError("map_creator.output_dir and map_creator.publish_root are mutually exclusive");
    }
  }
  // Resolved here for either source. output_dir keeps its text as given and is resolved later, in
  // resolve_project_paths.
  if (a.publish_root) a.publish_root = paths.resolve_configured_path(*a.publish_root).string();

  // A table value is checked against the terrain list here. A command-line value is only trimmed
  // and folded, so " Grassland " becomes "grassland", and is looked up by terrain_spec when the
  // project is prepared.
  if (!mc_given(a.terrain)) {
    a.terrain.reset();
    if (const toml::node* node = key("terrain")) {
      const auto* text = node->as_string();
      // A value that is not a string, such as a number, leaves this empty and goes through the
      // lookup like an unknown name.
      const std::string folded = text ? launcher_fold(launcher_trim(text->get())) : std::string();
      bool known = false;
      for (const TerrainSpec& terrain : ugc_terrains()) known = known || terrain.key == folded;
      // The raw text is tested, not the folded one: terrain = "" counts as absent, while a string
      // of blanks goes on to the lookup.
      if (text && text->get().empty()) {
        // An empty key counts as not given.
      } else if (!known) {
        throw UGCValueError("map_creator.terrain must be one of " + ugc_terrain_keys_text());
      } else {
        a.terrain = folded;
      }
    }
  } else {
    a.terrain = launcher_fold(launcher_trim(*a.terrain));
  }

  // Tested by presence and not by value, because 0 is a valid set.
  if (!a.prefab_set) {
    if (const toml::node* node = key("prefab_set")) {
      const auto* number = node->as_integer();
      // The type must be a TOML integer, so 2.0 and "2" are refused. The range is tested on the
      // 64-bit value, before the cast to int could change it.
      if (number == nullptr || number->get() < 0 || number->get() > 5) {
        throw UGCValueError("map_creator.prefab_set must be between 0 and 5");
      }
      a.prefab_set = static_cast<int>(number->get());
    }
  }

  // Follows the same rules as terrain: the table value is checked here, the command-line value is
  // only normalised.
  if (!mc_given(a.target_mode)) {
    a.target_mode.reset();
    if (const toml::node* node = key("target_mode")) {
      const auto* text = node->as_string();
      const std::string folded = text ? launcher_fold(launcher_trim(text->get())) : std::string();
      const bool known =
          std::find(UGC_TARGET_MODES.begin(), UGC_TARGET_MODES.end(), folded) != UGC_TARGET_MODES.end();
      // Deliberately does nothing: an empty key leaves target_mode unset, and the later default
      // applies.
      if (text && text->get().empty()) {
      } else if (!known) {
        throw UGCValueError("map_creator.target_mode must be one of " + target_mode_list());
      } else {
        a.target_mode = folded;
      }
    }
  } else {
    a.target_mode = launcher_fold(launcher_trim(*a.target_mode));
  }

  // Lengths are not checked at this point. For an existing project prepare_ugc_project cuts these
  // texts to their limits.
  if (!mc_given(a.title)) a.title = mc_node_text(key("title"));
  if (!mc_given(a.description)) a.description = mc_node_text(key("description"));
  if (!mc_given(a.author)) a.author = mc_node_text(key("author"));
  if (!mc_given(a.retail_root)) a.retail_root = mc_node_text(key("retail_root"));
  // Applied to either source, so both the release check and the asset discovery receive a resolved
  // path.
  if (a.retail_root) a.retail_root = paths.resolve_configured_path(*a.retail_root).string();
  return a;
}

// ------------------------------------------------------------------ project locations

fs::path resolve_publish_root(const RuntimePaths& paths, std::string_view value) {
  // Two forms of the path are in play. The link-free one is used to check the folder's name, while
  // this one is returned, so a link called "catalog" that leads to a hosted_ugc folder is accepted
  // and the project path keeps "catalog" in it.
  const fs::path root = fs::absolute(paths.resolve_configured_path(value)).lexically_normal();
  // The name of the folder itself, a link to it followed: the client's folder is its target.
  std::error_code resolve_error;
  fs::path resolved = fs::weakly_canonical(root, resolve_error);
  // When the links cannot be followed, the name is judged by the path as written.
  if (resolve_error) resolved = root;
  // A path ending in a separator has an empty filename, so for "games/hosted_ugc/" the name has to
  // come from the parent path.
  fs::path last = resolved.filename();
  if (last.empty()) last = resolved.parent_path().filename();
  if (launcher_fold(last.string()) != "hosted_ugc") {
    throw UGCValueError("--publish-root must name the client's hosted_ugc directory (received " +
                        root.string() + ")");
  }
  std::error_code ec;
  // Neither the root nor its maps child has to exist yet; what is refused is something other than
  // a directory in its place.
  if (fs::exists(root, ec) && !fs::is_directory(root, ec)) {
    throw UGCValueError("--publish-root is not a directory: " + root.string());
  }
  const fs::path maps = root / "maps";
  if (fs::exists(maps, ec) && !fs::is_directory(maps, ec)) {
    throw UGCValueError("retail authored-map catalog is not a directory: " + maps.string());
  }
  return root;
}

// Works out where a project lives without creating anything. A value that looks like a path fixes
// the folder itself, and then neither output_dir nor publish_root is used. A plain name becomes a
// slug in the publish root's maps folder, in output_dir, or in ugc-projects under the root, in
// that order.
UGCProjectLocation resolve_project_paths(const RuntimePaths& paths, std::string_view project_value,
                                         const std::optional<std::string>& output_dir,
                                         const std::optional<std::string>& publish_root) {
  // Checked here as well, since this function can be called with values that never passed through
  // the table overlay.
  if (mc_given(output_dir) && mc_given(publish_root)) {
    throw UGCValueError("--output-dir and --publish-root are mutually exclusive");
  }
  UGCProjectLocation location;
  const fs::path value = expand_user(fs::path(std::string(project_value)));
  // "Arena.ugc" and "sub/Arena" are paths. "Arena" is a name, and so is "Arena.v2", whose
  // extension is a different one and which has no parent folder.
  const bool is_path = launcher_fold(value.extension().string()) == ".ugc" || value.has_parent_path();
  if (is_path) {
    // A relative path is taken from the installation root, not from the directory the program was
    // started in.
    const fs::path sidecar =
        fs::absolute(value.is_absolute() ? value : paths.root / value).lexically_normal();
    // The file names below are rebuilt from this slug, so the sidecar that is opened carries the
    // name project_slug returns, which need not be the typed one.
    location.slug = project_slug(sidecar.stem().string());
    location.folder = sidecar.parent_path();
  } else {
    location.slug = project_slug(project_value);
    if (mc_given(publish_root)) {
      location.folder = resolve_publish_root(paths, *publish_root) / "maps";
    } else if (!mc_given(output_dir)) {
      location.folder = paths.root / "ugc-projects";
    } else {
      location.folder = fs::absolute(paths.resolve_configured_path(*output_dir)).lexically_normal();
    }
  }
  // The suffix is appended rather than swapped in, so a dot inside the slug would not be mistaken
  // for an extension.
  location.map = location.folder / (location.slug + ".vxl");
  location.sidecar = location.folder / (location.slug + ".ugc");
  return location;
}

// An existing sidecar is loaded, adjusted by the given options and saved again. With no sidecar,
// or with overwrite, a new project is made from a baseplate. Both ways end with a project in
// memory and its three file paths.
PreparedUGCProject prepare_ugc_project(const RuntimePaths& paths, const MapCreatorArguments& a,
                                       const UGCAssetLayout& assets) {
  const UGCProjectLocation location =
      resolve_project_paths(paths, a.project.value_or("MyUGCMap"), a.output_dir, a.publish_root);
  PreparedUGCProject prepared;
  prepared.map = location.map;
  prepared.sidecar = location.sidecar;
  prepared.metadata = location.folder / (location.slug + ".txt");
  std::error_code ec;
  // The sidecar alone decides whether a project exists. Its two siblings are then required, so an
  // incomplete project is refused before anything is loaded or saved; with overwrite they do not
  // matter.
  if (fs::exists(location.sidecar, ec) && !a.overwrite) {
    if (!fs::exists(prepared.map, ec) || !fs::exists(prepared.metadata, ec)) {
      throw UGCFileError("project sidecar exists but VXL/TXT sibling is missing: " +
                         location.sidecar.string());
    }
    std::optional<std::string_view> mode;
    // The view points into the arguments, which outlive the load call below.
    if (mc_given(a.target_mode)) mode = *a.target_mode;
    auto project = std::make_shared<UGCProject>(UGCProject::load(location.sidecar, mode));
    // Keys are compared, so naming the terrain the project already has is accepted and only a
    // different one is refused.
    if (mc_given(a.terrain) && terrain_spec(*a.terrain).key != project->terrain().key) {
      throw UGCValueError(
          "--terrain cannot replace an existing project's baseplate; use --overwrite to start a new project");
    }
    // Options change just the fields they name, and the rest stay as loaded. The cut counts code
    // points rather than bytes, so it does not split a character.
    if (mc_given(a.title)) project->title = std::string(cut_code_points(*a.title, UGC_TITLE_LIMIT));
    if (mc_given(a.description))
      project->description = std::string(cut_code_points(*a.description, UGC_DESCRIPTION_LIMIT));
    if (mc_given(a.author)) project->author = std::string(cut_code_points(*a.author, UGC_AUTHOR_LIMIT));
    if (mc_given(a.target_mode)) project->set_target_mode(*a.target_mode);
    if (a.prefab_set) project->prefab_set = *a.prefab_set;
    // Saved even when no option changed anything, so an unwritable sidecar shows up before the
    // server starts.
    project->save(location.sidecar);
    prepared.project = std::move(project);
    return prepared;
  }

  const TerrainSpec& terrain = terrain_spec(mc_given(a.terrain) ? *a.terrain : std::string("grassland"));
  const auto [baseplate_map, baseplate_metadata] = assets.terrain_files(terrain);
  // A new project takes its ground colours and skybox from the metadata of its baseplate.
  const BaseplatePresentation presentation = read_baseplate_presentation(baseplate_metadata);
  UGCProjectFields fields;
  fields.title = mc_given(a.title) ? *a.title : location.slug;
  fields.description = mc_given(a.description) ? *a.description : std::string(UNDESCRIBED_DESCRIPTION);
  fields.author = mc_given(a.author) ? *a.author : std::string("Unknown");
  // The stem is stored, not the key the user typed; UGCMode later sends it to clients as the map
  // name.
  fields.baseplate = std::string(terrain.stem);
  fields.target_mode = mc_given(a.target_mode) ? *a.target_mode : std::string("tdm");
  fields.ground_colors = presentation.ground_colors;
  fields.skybox_name = presentation.skybox_name;
  fields.prefab_set = a.prefab_set;
  auto project = std::make_shared<UGCProject>(std::move(fields));
  const UGCProjectFiles files =
      create_project_files(*project, location.folder, location.slug, assets, a.overwrite);
  prepared.project = std::move(project);
  // The paths reported by the creation replace those derived from the slug above.
  prepared.map = files.map;
  prepared.metadata = files.metadata;
  prepared.sidecar = files.sidecar;
  return prepared;
}

// ------------------------------------------------------------------ the configuration transform

void configure_ugc_runtime(ServerConfig& config, const RuntimePaths& paths, const UGCAssetLayout& assets,
                           const PreparedUGCProject& prepared, std::optional<int> port) {
  // Port 0, which would let the system pick a port, is refused as well. With no port given, the
  // one in the configuration stands.
  if (port && (*port < 1 || *port > 65535))
    throw UGCValueError("Map Creator port must be between 1 and 65535");
  const UGCProject& project = *prepared.project;
  // Found before the first write to config, so a project without matching prefabs fails with the
  // configuration untouched.
  std::vector<std::string> palette = assets.compatible_prefabs(project.prefab_terrain());
  if (palette.empty()) {
    throw UGCValueError("no retail UGC prefabs match " + project.baseplate + " in " +
                        assets.prefabs.string());
  }

  // UGCMode's constructor refuses to run without this flag and without the project. The pointer is
  // shared, so the mode edits the very object that was prepared here.
  config.ugc_runtime = true;
  config.ugc_project = prepared.project;
  config.ugc_sidecar_path = prepared.sidecar.string();
  config.ugc_vxl_path = prepared.map.string();
  config.ugc_metadata_path = prepared.metadata.string();
  fs::path preview = prepared.sidecar;
  // The preview sits beside the sidecar: Arena.ugc gives Arena.png.
  preview.replace_extension(".png");
  config.ugc_preview_path = preview.string();
  // This list is both what the mode offers to clients and what it checks their chosen prefabs
  // against.
  config.ugc_prefabs = std::move(palette);
  config.prefab_search_dirs = {paths.prefabs, assets.prefabs};

  config.name = "Map Creator - " + project.title;
  // Must be the name register_ugc_mode registers. The two map settings below split the project's
  // VXL path into folder and stem, so the server finds it as its default map.
  config.default_mode = "ugc";
  config.default_map = prepared.map.stem().string();
  config.maps_path = prepared.map.parent_path().string();
  if (port) config.port = *port;

  // Bounds the configured number instead of replacing it: 1 becomes 2, 64 becomes 24 and 12 stays.
  // Connections are then held to the same number.
  config.max_players = std::clamp(config.max_players, 2, 24);
  config.max_connections = config.max_players;
  lock_single_mode_match(config, "ugc");
  // Only ever raised: a configured 1000 becomes 65536, while 100000 stays.
  config.max_map_mutation_journal = std::max(config.max_map_mutation_journal, 65536);
  config.prefab_cell_batch_limit = 512;
  config.prefab_validation_batch_limit = 1024;
  config.prefab_queue_limit = 64;

  // Both the plain count and the bots settings are cleared, whatever the loaded configuration
  // said.
  config.bot_count = 0;
  config.bots.configured = true;
  config.bots.enabled = false;
  config.bots.fill_target = 0;
  config.bots.max_bots = 0;
  config.plugins_enabled = false;
  config.steam.enabled = false;
  config.steam.is_public = false;
  config.steam.require_registration = false;

  // Cleared first, so the owner can come from the environment variable and from nowhere else. A
  // value with a character other than a digit is ignored, and ownership then goes by connection,
  // as it does when the variable is not set.
  config.ugc_owner_legacy_id.clear();
  if (const char* owner = std::getenv("JOP_UGC_OWNER_ID"); owner != nullptr && *owner != '\0') {
    const std::string_view text(owner);
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      config.ugc_owner_legacy_id = std::string(text);
    }
  }
  // Never switches renewal on: it stays on only if the configuration had it on and an owner id was
  // accepted.
  config.renewal.enabled = config.renewal.enabled && !config.ugc_owner_legacy_id.empty();
  if (config.renewal.enabled) {
    // The owner is recognised only by the identity the master verifies; a
    // master that switches itself off for want of its credential would
    // leave every join refused, the owner's too.
    const char* token = std::getenv(MASTER_WRITE_TOKEN_ENV.data());
    // A token made of blanks counts as missing.
    if (token == nullptr || trim_ascii_space(token).empty()) {
      throw UGCValueError(
          "JOP_UGC_OWNER_ID is set but JOP_MASTER_WRITE_TOKEN is not: the editor owner can only be verified "
          "through the master; set JOP_MASTER_WRITE_TOKEN or unset JOP_UGC_OWNER_ID");
    }
    config.renewal.require_identity = true;
  }

  // Applied on top of the rules the configuration already holds: building aids on, effects around
  // death off, and no wait before a respawn.
  config.game_rules.apply({
      {"RULE_ENABLE_BLOCKS", true},
      {"RULE_ENABLE_FLARE_BLOCKS", true},
      {"RULE_ENABLE_PREFABS", true},
      {"RULE_ENABLE_MINI_MAP", true},
      {"RULE_ENABLE_COLOUR_PICKER", true},
      {"RULE_ENABLE_GRAVESTONES", false},
      {"RULE_ENABLE_CORPSE_EXPLOSION", false},
      {"RULE_ENABLE_DEATH_CAM", false},
      {"RULE_ENABLE_SPECTATORS", false},
      {"RULE_ENABLE_FALL_ON_WATER_DAMAGE", false},
      {"RULE_RESPAWN_TIMES", std::int64_t{0}},
  });
}

// ------------------------------------------------------------------ the release check

CheckItem ugc_assets_check_item(const RuntimePaths& paths, const std::optional<std::string>& retail_root) {
  // The body returns the text for a good result and signals trouble by throwing, which is the form
  // attempt_check is given.
  return attempt_check("UGC retail assets", [&]() -> std::string {
    std::optional<fs::path> root;
    if (retail_root) root = fs::path(*retail_root);
    const UGCAssetLayout assets = discover_ugc_assets(root, paths.root);
    // The returned paths are not used; the loop runs the lookup once for each terrain.
    for (const TerrainSpec& terrain : ugc_terrains()) assets.terrain_files(terrain);
    const std::size_t count = assets.model_count();
    // 399 models fail and 400 pass.
    if (count < 400)
      throw UGCFileError(fmt::format("retail UGC prefab catalog is incomplete ({}; expected 400+)", count));
    // The 9 is part of the text and is not counted, so it has to be kept in step with
    // ugc_terrains().
    return fmt::format("9 terrain triplets, {} KV6 models at {}", count, assets.root.string());
  });
}

CheckReport ugc_check(const RuntimePaths& paths, const std::optional<std::string>& retail_root) {
  // The ordinary release check runs first and the asset item goes at the end of the same report.
  CheckReport report = run_release_check(paths);
  report.items.push_back(ugc_assets_check_item(paths, retail_root));
  return report;
}

// ------------------------------------------------------------------ the program

int run_map_creator(const std::vector<std::string>& args, std::optional<RuntimePaths> paths,
                    MapCreatorServerRunner runner) {
  // The work goes from cheap to costly: command line, version, configuration, check, project,
  // server. Each stage can return before the next one touches anything, so help needs no
  // installation and --version needs no readable configuration.
  configure_console_encoding();
  MapCreatorCommandLine parsed = parse_map_creator_command_line(args);
  if (parsed.exit_status) return finish_command_line(parsed.out_text, parsed.err_text, *parsed.exit_status);
  if (!paths) paths = RuntimePaths::discover();
  // Gives startup failures one prefix and the exit status 1.
  auto fail = [](std::string_view text) {
    map_creator_print(stderr, std::string(MAP_CREATOR_FAILURE) + std::string(text));
    return 1;
  };

  if (parsed.arguments.version) {
    // The short answers let go of the stop signals that map_creator_main caught. The path to the
    // server makes no such call here.
    release_early_stop_signals();
    try {
      map_creator_print(stdout, "Tumbleforge Map Creator " + read_version(paths->root));
      return 0;
    } catch (const std::exception& error) {
      return fail(error.what());
    }
  }

  RuntimePaths selected;
  MapCreatorArguments arguments;
  try {
    // From here on the selected layout is used, not the discovered one, so --config affects the
    // overlay, the check and the server alike.
    selected = select_config(*paths, parsed.arguments.config);
    arguments = apply_map_creator_config(parsed.arguments, selected);
  } catch (const std::exception& error) {
    return fail(error.what());
  }

  // Placed after the overlay, so a retail_root from the table counts, and before the project is
  // prepared, so a check creates no project files.
  if (arguments.check) {
    release_early_stop_signals();
    return emit_check_report(ugc_check(selected, arguments.retail_root));
  }

  UGCAssetLayout assets;
  PreparedUGCProject prepared;
  // Finished before the mode is registered and the server started, so a failure here has nothing
  // to undo in either.
  try {
    std::optional<fs::path> retail_root;
    if (arguments.retail_root) retail_root = fs::path(*arguments.retail_root);
    assets = discover_ugc_assets(retail_root, selected.root);
    prepared = prepare_ugc_project(selected, arguments, assets);
  } catch (const std::exception& error) {
    return fail(error.what());
  }

  // The editor mode and its packet handlers join their tables here, in this process only.
  register_ugc_mode();
  register_ugc_handlers();

  map_creator_print(stdout, "Project sidecar: " + prepared.sidecar.string());
  map_creator_print(stdout, "Editable VXL:    " + prepared.map.string());
  map_creator_print(stdout, "Map metadata:   " + prepared.metadata.string());
  // The path is quoted so that the printed command still works when a folder name contains a
  // space.
  map_creator_print(stdout, std::string("Reopen command: ") + std::string(MAP_CREATOR_PROGRAM) +
                                " --project \"" + prepared.sidecar.string() + "\"");

  const std::optional<int> port = arguments.port;
  // Captures by value, because the runner calls it after the loading of the configuration and may
  // keep its own copy. The copies share one project through its pointer.
  ConfigTransform transform = [selected, assets, prepared, port](ServerConfig& config) {
    configure_ugc_runtime(config, selected, assets, prepared, port);
  };
  // A caller's runner takes the place of the whole server life cycle and receives the same four
  // arguments.
  if (runner) return runner(selected, transform, MAP_CREATOR_BANNER, arguments.control_stdin);
  return run_server(selected, transform, MAP_CREATOR_BANNER, arguments.control_stdin);
}

int map_creator_main(int argc, char** argv) {
  // Comes before the arguments are even prepared, so the signals are already caught during the
  // slow steps that follow.
  catch_early_stop_signals();
  return end_process(run_map_creator(prepare_program_arguments(argc, argv)));
}

}  // namespace tf
