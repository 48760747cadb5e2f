/*
 * Checks the three parts an update depends on: ordering version strings, deciding which URLs are
 * acceptable, and turning a JSON manifest into a ServerRelease. The version and URL tests run
 * tables of literal strings through version_key, is_newer and acceptable_url. The manifest tests
 * start from one well-formed document, alter a copy, and look at what parse_manifest gives back.
 * That call has three outcomes that the tests keep apart: a filled release, an empty optional when
 * there is no server component, and a ManifestError for a malformed document.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/update_manifest.h"

namespace tf {
namespace {

using nlohmann::json;

TEST(UpdateVersionTest, OrdersAndRefusesVersionsLikeSemanticVersioning) {
  struct Equal {
    const char* a;
    const char* b;
  };
  for (const Equal& c :
       std::vector<Equal>{{"1.2", "1.2.0"}, {"1.2.0", "v1.2.0"}, {" 1.2.0\n", "1.2.0+build.7"}}) {
    // Both keys are asserted before the comparison because it dereferences them, and a refused
    // version yields an empty result.
    ASSERT_TRUE(version_key(c.a)) << c.a;
    ASSERT_TRUE(version_key(c.b)) << c.b;
    EXPECT_EQ(*version_key(c.a), *version_key(c.b)) << c.a << " = " << c.b;
  }
  // Each sorts below the next.
  const std::vector<const char*> ascending = {"0.9.9",       "1.2.0-1",       "1.2.0-rc.2",
                                              "1.2.0-rc.10", "1.2.0-rc.10.1", "1.2.0",
                                              "1.2.1-alpha", "1.10.0",        "99999999999999999999.0.0"};
  // Only neighbours are compared, so a new entry must go at its sorted place. Numeric parts
  // compare as numbers (rc.2 below rc.10, 1.2.1 below 1.10.0), a longer pre-release beats its own
  // prefix (rc.10 below rc.10.1), and a pre-release sorts below its release. The last major number
  // has twenty digits, more than 64 bits can hold, so parsing into a fixed-width integer would
  // break this row.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(is_newer(ascending[i + 1], ascending[i])) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_FALSE(is_newer(ascending[i], ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
  }
  // A pre-release identifier with letters ranks above a purely numeric one, whatever the number.
  EXPECT_TRUE(is_newer("1.2.0-alpha", "1.2.0-1"));
  // The missing patch number counts as 0, so the two are equal, and equal is not newer.
  EXPECT_FALSE(is_newer("1.2.0", "1.2"));

  for (const char* invalid : {"1.02.0", "1.2.0-01", "dev", "", "1", "1.2.", "1.2.3.4", "01.2.3", "1.2.0-",
                              "1.2.0-a..b", "1.2.0-a_b", "1.2.0+", "V1.2.0", "vv1.2.0", "1.2.0 beta"}) {
    EXPECT_FALSE(version_key(invalid)) << invalid;
  }
  // The leading-zero rule spares a lone 0; only longer numeric identifiers such as 01 are refused.
  EXPECT_TRUE(version_key("1.2.0-0"));
  EXPECT_TRUE(version_key("1.2.0-0a"));  // alphanumeric: a leading zero is fine
}

TEST(UpdateVersionTest, ReleasesAreNewerOnlyWhenBothVersionsParse) {
  // An unparsable version on either side gives false, so a build labelled "dev" is never offered a
  // release, nor treated as one.
  EXPECT_FALSE(is_newer("9.0.0", "dev"));
  EXPECT_FALSE(is_newer("dev", "1.0.0"));
  EXPECT_FALSE(is_newer("1.4.0", "1.4.0"));
  EXPECT_TRUE(is_newer("1.4.1-beta", "1.4.0"));
  EXPECT_TRUE(is_newer("1.4.1", "1.4.1-beta"));
}

TEST(UpdateUrlTest, AcceptsHttpsAndPlainHttpOnlyToThisMachine) {
  for (const char* good :
       {"https://updates.example/stable.json", "HTTPS://updates.example/x", "http://localhost/m.json",
        "http://127.0.0.1:8080/m.json", "http://[::1]:9/m", "http://LOCALHOST/m"}) {
    EXPECT_TRUE(acceptable_url(good)) << good;
  }
  for (const char* bad :
       {"http://updates.example/m.json", "http://localhost.evil.example/m.json",
        "http://127.0.0.1@evil.example/", "http://127.0.0.1.evil.example/",
        "https://user:pw@updates.example/", "ftp://localhost/m", "file:///etc/passwd", "localhost/m.json",
        "http://", "https://updates.example:0/", "https://updates.example/a b"}) {
    EXPECT_FALSE(acceptable_url(bad)) << bad;
  }
}

// Returns a fresh document on each call, so a test can alter its copy freely. The unknown "extra"
// key shows that unrecognised fields are ignored, and the digest mixes upper and lower case on
// purpose.
json valid_manifest() {
  return json::parse(R"({
    "schema": 2, "product": "Tumbleforge", "extra": true,
    "components": {"server": {
      "version": "1.5.0", "package": "server-1.5.0.zip", "urls": ["https://a.example/s.zip", "http://localhost/s.zip"],
      "size": 1234, "sha256": "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789",
      "root": "release-1", "preserve": ["config.toml", "maps\\custom"], "mirror_directories": ["maps"],
      "remove": ["old.dll"], "protocol": 168}}})");
}

TEST(UpdateManifestTest, ReadsTheServerComponent) {
  std::optional<ServerRelease> release = parse_manifest(valid_manifest());
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "1.5.0");
  EXPECT_EQ(release->package, "server-1.5.0.zip");
  EXPECT_EQ(release->urls, (std::vector<std::string>{"https://a.example/s.zip", "http://localhost/s.zip"}));
  EXPECT_EQ(release->size, 1234u);
  // The digest comes back in lower case, so later comparisons need not care how the manifest
  // spelled it.
  EXPECT_EQ(release->sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ(release->root, "release-1");
  // The JSON escape becomes a single backslash, which parsing keeps rather than turning into a
  // forward slash.
  EXPECT_EQ(release->preserve, (std::vector<std::string>{"config.toml", "maps\\custom"}));
  EXPECT_EQ(release->mirror_directories, std::vector<std::string>{"maps"});
  EXPECT_EQ(release->remove, std::vector<std::string>{"old.dll"});
  EXPECT_EQ(release->protocol, 168);
  EXPECT_FALSE(release->required);

  json document = valid_manifest();
  document["required"] = true;
  // A protocol of the wrong type is dropped, not treated as an error, unlike the fields in the
  // refusal table below.
  document["components"]["server"]["protocol"] = "168";
  document["components"]["server"].erase("root");
  release = parse_manifest(document);
  ASSERT_TRUE(release);
  EXPECT_TRUE(release->required);
  EXPECT_FALSE(release->protocol);
  EXPECT_EQ(release->root, "");

  // A missing server component gives an empty result, whereas one that is present but not an
  // object throws.
  document["components"].erase("server");
  EXPECT_FALSE(parse_manifest(document));
}

TEST(UpdateManifestTest, RefusesUnusableManifestsWithTheFirstProblem) {
  struct Case {
    const char* what;
    // Takes the document by reference so that a case can replace the whole root, as "array root"
    // does.
    std::function<void(json&)> change;
    std::string error;
  };
  auto server = [](json& d) -> json& { return d["components"]["server"]; };
  // Each case breaks the valid document, and the expected text must match exactly, including None
  // and True for a missing or boolean schema. "plain mirror" appends its URL after two good ones,
  // so checking only the first mirror would miss it. The root "a/../.." goes down one level and up
  // two, ending outside the archive.
  const std::vector<Case> cases = {
      {"array root", [](json& d) { d = json::array(); }, "manifest root must be an object"},
      {"schema 3", [](json& d) { d["schema"] = 3; }, "unsupported manifest schema 3"},
      {"no schema", [](json& d) { d.erase("schema"); }, "unsupported manifest schema None"},
      {"schema true", [](json& d) { d["schema"] = true; }, "unsupported manifest schema True"},
      {"product", [](json& d) { d["product"] = "Other"; }, "manifest is for Other, not Tumbleforge"},
      {"components", [](json& d) { d["components"] = json::array(); },
       "components must be an object keyed by component name"},
      {"server", [](json& d) { d["components"]["server"] = "x"; }, "server component must be an object"},
      {"version", [&](json& d) { server(d)["version"] = "1.02"; }, "server version is not semver: 1.02"},
      {"package ..", [&](json& d) { server(d)["package"] = "../server.zip"; },
       "server package must be a plain file name"},
      {"package \\", [&](json& d) { server(d)["package"] = "a\\server.zip"; },
       "server package must be a plain file name"},
      {"package :", [&](json& d) { server(d)["package"] = "C:server.zip"; },
       "server package must be a plain file name"},
      {"package empty", [&](json& d) { server(d)["package"] = ""; },
       "server package must be a plain file name"},
      {"package dot", [&](json& d) { server(d)["package"] = "."; },
       "server package must be a plain file name"},
      {"package dot dot", [&](json& d) { server(d)["package"] = ".."; },
       "server package must be a plain file name"},
      {"urls empty", [&](json& d) { server(d)["urls"] = json::array(); },
       "server urls must list at least one mirror"},
      {"urls number", [&](json& d) { server(d)["urls"] = json::array({1}); },
       "server urls must list at least one mirror"},
      {"plain mirror", [&](json& d) { server(d)["urls"].push_back("http://mirror.example/s.zip"); },
       "mirror URL must use https: http://mirror.example/s.zip"},
      {"user info", [&](json& d) { server(d)["urls"] = json::array({"http://127.0.0.1@evil.example/"}); },
       "mirror URL must use https: http://127.0.0.1@evil.example/"},
      {"size 0", [&](json& d) { server(d)["size"] = 0; }, "server size must be the package size in bytes"},
      {"size -1", [&](json& d) { server(d)["size"] = -1; }, "server size must be the package size in bytes"},
      {"size true", [&](json& d) { server(d)["size"] = true; },
       "server size must be the package size in bytes"},
      {"size float", [&](json& d) { server(d)["size"] = 12.5; },
       "server size must be the package size in bytes"},
      {"sha short", [&](json& d) { server(d)["sha256"] = "abc"; }, "server sha256 must be 64 hex digits"},
      {"sha not hex", [&](json& d) { server(d)["sha256"] = std::string(63, 'a') + "g"; },
       "server sha256 must be 64 hex digits"},
      {"root up", [&](json& d) { server(d)["root"] = "a/../.."; },
       "server root must be a relative path inside the archive"},
      {"root absolute", [&](json& d) { server(d)["root"] = "\\srv"; },
       "server root must be a relative path inside the archive"},
      {"preserve", [&](json& d) { server(d)["preserve"] = json::array({"C:config.toml"}); },
       "server preserve must list safe relative paths"},
      {"mirror_directories", [&](json& d) { server(d)["mirror_directories"] = json::array({""}); },
       "server mirror_directories must list safe relative paths"},
      {"remove", [&](json& d) { server(d)["remove"] = "old.dll"; },
       "server remove must list safe relative paths"},
      {"preserve before remove",
       [&](json& d) {
         // Both lists are bad here, and only the preserve message is expected, which pins the
         // order of the checks.
         server(d)["preserve"] = json::array({"/etc"});
         server(d)["remove"] = json::array({".."});
       },
       "server preserve must list safe relative paths"},
  };
  for (const Case& c : cases) {
    json document = valid_manifest();
    c.change(document);
    try {
      parse_manifest(document);
      // Reached only when nothing was thrown, so an empty result counts as a failure too. It does
      // not stop the loop, and the remaining cases still run.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ManifestError& error) {
      EXPECT_EQ(error.what(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace tf
