/*
 * Turns a decoded JSON manifest into a ServerRelease and orders version strings. parse_manifest
 * walks the document from the root down to the server component and stops at the first field it
 * cannot accept with a ManifestError naming that field, so a caller gets a release in which the
 * fields have passed their checks, or none. Version texts go through version_key, which splits
 * them into a VersionKey; compare then ranks two keys, and is_newer joins both steps. The helpers
 * hold no state, and the JSON pointers they pass around refer into the caller's document, which
 * must outlive them.
 */
#include "update/update_manifest.h"

#include <nlohmann/json.hpp>

#include "runtime/config_validators.h"

namespace tf {

namespace {

using Json = nlohmann::json;

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "0" or digits without a leading zero, taken from the front of text.
std::optional<std::string> take_version_number(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && is_ascii_digit(text[n])) ++n;
  // Refusal leaves text untouched. "0" passes, while "01" fails because compare_digit_strings
  // relies on there being no leading zeros.
  if (n == 0 || (n > 1 && text[0] == '0')) return std::nullopt;
  std::string digits(text.substr(0, n));
  text.remove_prefix(n);
  return digits;
}

// Compares numbers of any length without converting them, so nothing can overflow. Without leading
// zeros the longer string is the larger number: "10" beats "9" by length alone, and equal lengths
// sort like text.
int compare_digit_strings(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Semantic versioning ranks a numeric identifier below an alphanumeric one, so "7" comes before
// "rc". Two numeric ones compare by value, two others by their bytes.
int compare_identifiers(const VersionKey::Identifier& a, const VersionKey::Identifier& b) {
  if (a.numeric != b.numeric) return a.numeric ? -1 : 1;
  if (a.numeric) return compare_digit_strings(a.text, b.text);
  const int c = a.text.compare(b.text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Python's str() of a manifest value, as the refusal sentences quote it.
std::string manifest_value_text(const Json* value) {
  // A missing member and an explicit null read the same here. Strings come back without quotes;
  // numbers, arrays and objects fall through to their JSON text.
  if (value == nullptr || value->is_null()) return "None";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
  return value->dump();
}

// Keeps "absent" (nullptr) apart from "present but null" (a pointer to a null value), a difference
// that parse_manifest and path_list depend on.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Works on its own copy, so backslashes count as separators for the check while the caller's text
// stays as published. An empty path passes; callers that need a name must test for that
// themselves.
bool safe_relative_path(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.starts_with('/') || path.find(':') != std::string::npos) return false;
  size_t start = 0;
  // Runs up to and including start == size, so the part after a trailing slash is visited too. In
  // "a/.." the second round starts at 2, finds ".." and refuses; "a..b" is a single part and
  // passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// Absent and null both mean an empty list. One bad entry refuses the whole manifest rather than
// being dropped.
std::vector<std::string> path_list(const Json& component, const char* key) {
  const Json* value = member(component, key);
  if (value == nullptr || value->is_null()) return {};
  const std::string refusal = std::string("server ") + key + " must list safe relative paths";
  if (!value->is_array()) throw ManifestError(refusal);
  std::vector<std::string> paths;
  for (const Json& entry : *value) {
    if (!entry.is_string()) throw ManifestError(refusal);
    std::string path = entry.get<std::string>();
    if (path.empty() || !safe_relative_path(path)) throw ManifestError(refusal);
    paths.push_back(std::move(path));
  }
  return paths;
}

bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Strictly the boolean true: the string "true" and the number 1 count as false.
bool json_true(const Json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

int compare(const VersionKey& a, const VersionKey& b) {
  for (const auto field : {&VersionKey::major, &VersionKey::minor, &VersionKey::patch}) {
    if (const int c = compare_digit_strings(a.*field, b.*field); c != 0) return c;
  }
  // With equal cores a release outranks a pre-release, so 1.2.0 sorts above 1.2.0-rc.1.
  if (a.release != b.release) return a.release ? 1 : -1;
  const size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < shared; ++i) {
    if (const int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When the shared identifiers are all equal, the longer list wins: "alpha" sorts below
  // "alpha.1".
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

// Consumes text from the front, part by part, and fails if anything is left over. " v1.4-rc.2+b7 "
// is trimmed, loses its "v", and gives core 1, 4, 0 with the pre-release identifiers "rc" and
// numeric 2; the build part "b7" is checked but not stored, so it has no effect on ordering.
std::optional<VersionKey> version_key(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  if (text.starts_with('v')) text.remove_prefix(1);

  VersionKey key;
  std::optional<std::string> major = take_version_number(text);
  if (!major || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  std::optional<std::string> minor = take_version_number(text);
  if (!minor) return std::nullopt;
  key.major = std::move(*major);
  key.minor = std::move(*minor);
  // The patch number may be left out, so "1.4" and "1.4.0" give equal keys.
  key.patch = "0";
  if (text.starts_with('.')) {
    text.remove_prefix(1);
    std::optional<std::string> patch = take_version_number(text);
    if (!patch) return std::nullopt;
    key.patch = std::move(*patch);
  }
  if (text.starts_with('-')) {
    text.remove_prefix(1);
    // find returns npos, the largest size_t, when there is no '+', so min turns that into "to the
    // end". The search for dots below uses the same trick.
    const size_t end = std::min(text.find('+'), text.size());
    std::string_view pre = text.substr(0, end);
    text.remove_prefix(end);
    key.release = false;
    while (true) {
      const size_t dot = std::min(pre.find('.'), pre.size());
      const std::string_view part = pre.substr(0, dot);
      // Catches a bare "1.4-" as well as doubled and trailing dots: after "a." the remaining pre
      // is empty and is seen here in the next round.
      if (part.empty()) return std::nullopt;
      bool numeric = true;
      for (const char c : part) {
        if (!is_ascii_alnum(c) && c != '-') return std::nullopt;
        if (!is_ascii_digit(c)) numeric = false;
      }
      // "01" is refused but "0" and "0a" are allowed. Numeric identifiers are compared by length
      // first, which would go wrong with leading zeros.
      if (numeric && part.size() > 1 && part.front() == '0') return std::nullopt;
      key.pre_release.push_back({numeric, std::string(part)});
      if (dot == pre.size()) break;
      pre.remove_prefix(dot + 1);
    }
  }
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text)
      if (!is_ascii_alnum(c) && c != '.' && c != '-') return std::nullopt;
    text = {};
  }
  if (!text.empty()) return std::nullopt;
  return key;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  const std::optional<VersionKey> a = version_key(candidate);
  const std::optional<VersionKey> b = version_key(current);
  // Versions that differ just in their build part are equal here, so neither is newer than the
  // other.
  return a && b && *b < *a;
}

bool acceptable_url(std::string_view url) {
  return allowed_service_url(url, false);
}

std::optional<ServerRelease> parse_manifest(const Json& document) {
  if (!document.is_object()) throw ManifestError("manifest root must be an object");
  const Json* schema = member(document, "schema");
  // Compared as a JSON number, so 2.0 matches as well as 2, while the string "2" does not.
  const bool schema_ok = schema != nullptr && schema->is_number() && *schema == UPDATE_MANIFEST_SCHEMA;
  if (!schema_ok) throw ManifestError("unsupported manifest schema " + manifest_value_text(schema));
  const Json* product = member(document, "product");
  if (product == nullptr || !product->is_string() || product->get<std::string>() != UPDATE_PRODUCT) {
    throw ManifestError("manifest is for " + manifest_value_text(product) + ", not Tumbleforge");
  }
  const Json* components = member(document, "components");
  if (components == nullptr || !components->is_object()) {
    throw ManifestError("components must be an object keyed by component name");
  }
  const Json* component = member(*components, "server");
  // A manifest without a server component is valid and offers nothing. A "server" that is null is
  // present, so it fails the object check below instead.
  if (component == nullptr) return std::nullopt;
  if (!component->is_object()) throw ManifestError("server component must be an object");

  ServerRelease release;
  const Json* version = member(*component, "version");
  // The version is stored as published, not normalised. A missing one becomes "None" and fails the
  // semver check, while a JSON number such as 1.2 passes as "1.2".
  release.version = manifest_value_text(version);
  if (!version_key(release.version)) throw ManifestError("server version is not semver: " + release.version);

  const Json* package = member(*component, "package");
  if (package == nullptr || !package->is_string())
    throw ManifestError("server package must be a plain file name");
  release.package = package->get<std::string>();
  // A name of the download folder's own: "." and ".." name folders.
  if (release.package.empty() || release.package == "." || release.package == ".." ||
      release.package.find_first_of("/\\:") != std::string::npos) {
    throw ManifestError("server package must be a plain file name");
  }

  const Json* urls = member(*component, "urls");
  if (urls == nullptr || !urls->is_array() || urls->empty()) {
    throw ManifestError("server urls must list at least one mirror");
  }
  for (const Json& url : *urls) {
    if (!url.is_string()) throw ManifestError("server urls must list at least one mirror");
    release.urls.push_back(url.get<std::string>());
  }
  // A single unacceptable mirror refuses the manifest, even if the others would do.
  for (const std::string& url : release.urls) {
    if (!acceptable_url(url)) throw ManifestError("mirror URL must use https: " + url);
  }

  const Json* size = member(*component, "size");
  // The parser stores non-negative integers as unsigned, and those skip the signed test because a
  // value above INT64_MAX would not fit it. The last condition rules out an unsigned zero. A size
  // written as 4096.0 is a float and is refused.
  const bool size_ok = size != nullptr && size->is_number_integer() &&
                       (size->is_number_unsigned() || size->get<std::int64_t>() > 0) && *size != 0;
  if (!size_ok) throw ManifestError("server size must be the package size in bytes");
  release.size = size->get<std::uint64_t>();

  const Json* sha256 = member(*component, "sha256");
  if (sha256 == nullptr || !sha256->is_string() || !is_sha256_hex(sha256->get<std::string>())) {
    throw ManifestError("server sha256 must be 64 hex digits");
  }
  release.sha256 = sha256->get<std::string>();
  // Either case is accepted on input, but ServerRelease promises lower case, so digests can be
  // compared as plain text.
  for (char& c : release.sha256)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');

  const Json* root = member(*component, "root");
  // Without a root, or with an empty one, release.root stays empty and the staging step searches
  // for the server folder itself.
  if (root != nullptr && !root->is_null()) {
    if (!root->is_string() || !safe_relative_path(root->get<std::string>())) {
      throw ManifestError("server root must be a relative path inside the archive");
    }
    release.root = root->get<std::string>();
  }

  release.preserve = path_list(*component, "preserve");
  release.mirror_directories = path_list(*component, "mirror_directories");
  release.remove = path_list(*component, "remove");
  // Either the component or the whole document can mark the release as required.
  release.required = json_true(member(*component, "required")) || json_true(member(document, "required"));
  const Json* protocol = member(*component, "protocol");
  // An unusable protocol is ignored rather than refused. An unsigned value above INT64_MAX would
  // change its meaning when converted to int64_t, so it is treated as not given.
  if (protocol != nullptr && protocol->is_number_integer()) {
    if (protocol->is_number_unsigned() && protocol->get<std::uint64_t>() > INT64_MAX) {
      release.protocol = std::nullopt;
    } else {
      release.protocol = protocol->get<std::int64_t>();
    }
  }
  return release;
}

}  // namespace tf
