/*
 * Tests the update client from reading a manifest to a staged release, against a local HTTP stub
 * and a temporary installation folder. The helpers build a small server archive and a manifest
 * whose size and SHA-256 match it, so a test makes a mirror fail by serving other bytes at its
 * URL. The tests follow the client's own path: checking for a version, the startup notice,
 * downloading from mirrors, and staging with its marker file. The later ones put hostile archives
 * or foreign objects in the way and check both the refusal's wording and what is left on disk.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "runtime/config.h"
#include "support/harness.h"
#include "support/http_stub.h"
#include "support/mounted_folder.h"
#include "support/planted_paths.h"
#include "support/test_zip.h"
#include "update/update_client.h"
#include "update/update_staging.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HttpStub;
using test::TempRoot;
using test::TestZip;

// Two lowercase digits for each byte, so 0x0A becomes "0a" and the text has 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string text;
  for (unsigned char b : digest) text += fmt::format("{:02x}", b);
  return text;
}

// The server lies in a folder of its own beside a loose README, so staging has to find the folder
// that holds VERSION. Calls give the same bytes, and so the same hash.
std::string server_archive() {
  return TestZip()
      .folder("release-1/")
      .file("release-1/VERSION", "1.5.0\n")
      .file("release-1/maps/town.vxl", std::string(70'000, 'm'))
      .file("README.txt", "read me")
      .bytes();
}

// Size and hash come from the archive passed in, not from what the URLs serve; the two may differ
// on purpose.
json manifest_for(const std::string& archive, const std::vector<std::string>& urls,
                  const std::string& version = "1.5.0") {
  return json{{"schema", 2},
              {"product", "Tumbleforge"},
              {"components",
               {{"server",
                 {{"version", version},
                  {"package", "server.zip"},
                  {"urls", urls},
                  {"size", archive.size()},
                  {"sha256", sha256_hex(archive)}}}}}};
}

// The result is dereferenced unchecked, so the arguments must make a manifest that yields a
// release.
ServerRelease release_for(const std::string& archive, const std::vector<std::string>& urls,
                          const std::string& version = "1.5.0") {
  return *parse_manifest(manifest_for(archive, urls, version));
}

// A folder that is missing or cannot be read gives an empty list, just as an empty one does.
// Sorted because directory order is not fixed.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest makes a new fixture for each test, so folders, served files and collected output do
// not carry over.
class UpdateClientTest : public ::testing::Test {
 protected:
  TempRoot root;
  HttpStub http;
  std::ostringstream out;

  std::vector<std::string> out_lines() const { return test::lines_of(out.str()); }
};

TEST_F(UpdateClientTest, FetchesTheManifestWithItsHeadersAndLimits) {
  http.set("/m.json", manifest_for(server_archive(), {http.url("/s.zip")}).dump());
  std::optional<ServerRelease> release =
      check_for_update("1.4.0", http.url("/m.json"), UPDATE_MANIFEST_TIMEOUT);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "1.5.0");
  // A single request shows that checking fetches the manifest alone and not the package it names.
  ASSERT_EQ(http.requests().size(), 1u);
  const HttpStub::Request request = http.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.headers.at("user-agent"), "Tumbleforge-Server-Update");
  EXPECT_EQ(request.headers.at("cache-control"), "no-cache");

  // Neither the same version nor a version that is no number, such as "dev", is offered an update.
  EXPECT_FALSE(check_for_update("1.5.0", http.url("/m.json"), UPDATE_MANIFEST_TIMEOUT));
  EXPECT_FALSE(check_for_update("dev", http.url("/m.json"), UPDATE_MANIFEST_TIMEOUT));

  // Exactly 1 MiB of JSON is read; one byte more is refused unparsed.
  std::string padded = R"({"schema": 2, "product": "Tumbleforge", "components": {}})";
  // Spaces after the document are valid JSON, so they bring it to the limit without changing its
  // meaning. It names no server component, hence no release rather than an error.
  padded += std::string(UPDATE_MANIFEST_LIMIT - padded.size(), ' ');
  http.set("/big.json", padded);
  EXPECT_FALSE(check_for_update("1.0.0", http.url("/big.json"), UPDATE_MANIFEST_TIMEOUT));
  http.set("/big.json", padded + " ");
  // The inner catch checks the message and throws again, so that the outer check still sees the
  // type.
  EXPECT_THROW(
      {
        try {
          fetch_manifest(http.url("/big.json"), UPDATE_MANIFEST_TIMEOUT);
        } catch (const ManifestError& error) {
          EXPECT_STREQ(error.what(), "manifest is larger than 1 MiB");
          throw;
        }
      },
      ManifestError);

  http.set("/bad.json", "{not json");
  try {
    fetch_manifest(http.url("/bad.json"), UPDATE_MANIFEST_TIMEOUT);
    ADD_FAILURE() << "accepted";
  } catch (const ManifestError& error) {
    // Only the start is compared, since the rest is the JSON parser's own wording.
    EXPECT_TRUE(std::string(error.what()).starts_with("manifest is not JSON: ")) << error.what();
  }
  // A missing manifest is a NetworkError, not a ManifestError; the startup notice depends on that
  // difference for its log level.
  EXPECT_THROW(fetch_manifest(http.url("/missing.json"), UPDATE_MANIFEST_TIMEOUT), NetworkError);

  const size_t before = http.requests().size();
  // Both addresses merely look local: one host begins with "localhost", the other has the loopback
  // address as the user name before '@'. Plain http must be refused for them.
  for (const std::string url : {"http://localhost.evil.example/m.json", "http://127.0.0.1@evil.example/"}) {
    try {
      fetch_manifest(url, UPDATE_MANIFEST_TIMEOUT);
      ADD_FAILURE() << url;
    } catch (const ManifestError& error) {
      EXPECT_EQ(error.what(), "manifest URL must use https: " + url);
    }
  }
  EXPECT_EQ(http.requests().size(), before);
}

// Each case serves one manifest, runs the background check and expects a single record with the
// given level and beginning.
TEST_F(UpdateClientTest, StartupNoticeLogsOnceAndOfflineOnlyAtDebug) {
  // `message` is compared as a prefix. The word "URL" in it stands for the manifest's address,
  // which is known only once the stub runs.
  struct Case {
    std::string current;
    std::function<void(HttpStub&)> serve;
    LogLevel level;
    std::string message;
  };
  const std::string archive = server_archive();
  const std::vector<Case> cases = {
      {"1.4.0", [&](HttpStub& h) { h.set("/m.json", manifest_for(archive, {h.url("/s.zip")}).dump()); },
       LogLevel::warning,
       "New Tumbleforge server version 1.5.0 available (current 1.4.0). Run 'Tumbleforge --update' to "
       "download and "
       "stage it."},
      {"1.4.0",
       [&](HttpStub& h) {
         json m = manifest_for(archive, {h.url("/s.zip")});
         m["required"] = true;
         h.set("/m.json", m.dump());
       },
       LogLevel::warning,
       "New Tumbleforge server version 1.5.0 available (current 1.4.0) - REQUIRED: clients of this release "
       "need it. "
       "Run 'Tumbleforge --update' to download and stage it."},
      {"1.5.0", [&](HttpStub& h) { h.set("/m.json", manifest_for(archive, {h.url("/s.zip")}).dump()); },
       LogLevel::info, "Tumbleforge server 1.5.0 is up to date"},
      {"1.4.0", [](HttpStub& h) { h.set("/m.json", R"({"schema": 3})"); }, LogLevel::warning,
       "Update manifest URL is invalid: unsupported manifest schema 3"},
      {"1.4.0", [](HttpStub& h) { h.remove("/m.json"); }, LogLevel::debug, "Update check skipped: "},
  };
  for (const Case& c : cases) {
    c.serve(http);
    // Made anew for each case, so that the count of one record below covers this case alone.
    test::LogCapture capture;
    ServerConfig config;
    config.update_manifest_url = http.url("/m.json");
    Logger& log = get_logger("Tumbleforge.update");
    std::unique_ptr<UpdateNotice> notice = start_background_check(config, c.current, log);
    ASSERT_TRUE(notice);
    // The check runs in the background; its records may be read only after it has finished.
    ASSERT_TRUE(notice->wait_for(std::chrono::seconds(10)));
    std::vector<LogRecord> records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.message;
    EXPECT_EQ(records[0].level, c.level) << c.message;
    EXPECT_EQ(records[0].logger, "Tumbleforge.update");
    std::string expected = c.message;
    if (const size_t at = expected.find("URL"); at != std::string::npos) {
      expected.replace(at, 3, http.url("/m.json"));
    }
    EXPECT_TRUE(records[0].message.starts_with(expected)) << records[0].message;
  }

  // With checks turned off there is no notice object at all, so callers must expect a null
  // pointer.
  ServerConfig off;
  off.update_check_enabled = false;
  EXPECT_FALSE(start_background_check(off, "1.0.0", get_logger("Tumbleforge.update")));
}

TEST_F(UpdateClientTest, AbandonedNoticeStopsItsRequestAndLogsNothing) {
  // A manifest host that takes the connection and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back for the
  // manifest URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing accepts the connection. The kernel completes it from the backlog, so the client
  // connects and then waits for an answer.
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);

  test::LogCapture capture;
  ServerConfig config;
  config.update_manifest_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/m.json";
  std::unique_ptr<UpdateNotice> notice =
      start_background_check(config, "1.0.0", get_logger("Tumbleforge.update"));
  ASSERT_TRUE(notice);
  // Running out of time here shows that the request is still pending when it is abandoned.
  EXPECT_FALSE(notice->wait_for(std::chrono::milliseconds(5)));
  notice->abandon();
  // The listening socket is still open, so the request ends because of abandon() and not because
  // the host went away.
  EXPECT_TRUE(notice->wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(capture.records().empty());
  ::close(silent);
}

// The mirrors fail in four ways before the good one: a byte too many, a byte too few, a wrong hash
// and a missing file.
TEST_F(UpdateClientTest, FallsBackToTheNextMirrorAndReusesAVerifiedArchive) {
  const std::string archive = server_archive();
  http.set("/long.zip", archive + "x");
  http.set("/short.zip", archive.substr(1));
  std::string corrupt = archive;
  // One flipped bit keeps the size right, so only the hash can tell.
  corrupt[10] ^= 1;
  http.set("/corrupt.zip", corrupt);
  http.set("/good.zip", archive);
  const ServerRelease release =
      release_for(archive, {http.url("/long.zip"), http.url("/short.zip"), http.url("/corrupt.zip"),
                            http.url("/gone.zip"), http.url("/good.zip")});
  const fs::path downloads = root / "update/download";
  const fs::path path = download_verified(release, downloads, out);
  EXPECT_EQ(path, downloads / "server.zip");
  EXPECT_EQ(test::read_file(path), archive);
  // The partial files of the failed attempts must be gone as well.
  EXPECT_EQ(folder_names(downloads), std::vector<std::string>{"server.zip"});

  const std::vector<std::string> lines = out_lines();
  // Five attempts with a line each and four failures make nine. Attempts have even indexes and
  // failures odd ones; success adds no line.
  ASSERT_EQ(lines.size(), 9u) << out.str();
  EXPECT_EQ(lines[0], "Downloading server.zip from " + http.url("/long.zip"));
  EXPECT_EQ(lines[1], "  failed: more than the declared " + std::to_string(archive.size()) + " bytes");
  EXPECT_EQ(lines[3], "  failed: size " + std::to_string(archive.size() - 1) + " instead of " +
                          std::to_string(archive.size()));
  EXPECT_EQ(lines[5], "  failed: SHA-256 mismatch (" + sha256_hex(corrupt) + ")");
  EXPECT_TRUE(lines[7].starts_with("  failed: ")) << lines[7];
  EXPECT_EQ(lines[8], "Downloading server.zip from " + http.url("/good.zip"));

  // The verified file is used again without a request.
  const size_t requests = http.requests().size();
  out.str("");
  EXPECT_EQ(download_verified(release, downloads, out), path);
  EXPECT_EQ(out.str(), "Using the already verified server.zip\n");
  EXPECT_EQ(http.requests().size(), requests);

  // A damaged file in its place is replaced; when every mirror fails, the
  // error lists them all and nothing is left behind.
  root.write("update/download/server.zip", "stale");
  const ServerRelease failing = release_for(archive, {http.url("/long.zip"), http.url("/short.zip")});
  try {
    download_verified(failing, downloads, out);
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& error) {
    // The error keeps the order of the manifest's URLs, with one indented line and reason for
    // each.
    EXPECT_EQ(std::string(error.what()),
              "every mirror failed:\n  " + http.url("/long.zip") + ": more than the declared " +
                  std::to_string(archive.size()) + " bytes\n  " + http.url("/short.zip") + ": size " +
                  std::to_string(archive.size() - 1) + " instead of " + std::to_string(archive.size()));
  }
  // The stale file is gone too, although nothing could be fetched to replace it.
  EXPECT_TRUE(folder_names(downloads).empty());
}

// Runs the whole command against an installation of 1.4.0, then again for a newer release, for no
// update and for a bad manifest.
TEST_F(UpdateClientTest, UpdateCommandStagesTheReleaseAndNeverTouchesTheInstallation) {
  const std::string archive = server_archive();
  http.set("/long.zip", archive + "x");
  http.set("/s.zip", archive);
  http.set("/m.json", manifest_for(archive, {http.url("/long.zip"), http.url("/s.zip")}).dump());
  root.write("VERSION", "1.4.0\n");
  root.write("config.toml", "[server]\n");

  EXPECT_EQ(run_update(root.path(), "1.4.0", http.url("/m.json"), out), 0) << out.str();
  const fs::path final_folder = root / "update/staging/server-1.5.0";
  const std::vector<std::string> lines = out_lines();
  // Seven lines: the new version, two for the failed mirror, one for the good one, the staged path
  // and two of instructions.
  ASSERT_EQ(lines.size(), 7u) << out.str();
  EXPECT_EQ(lines[0], "New server version 1.5.0 available (current 1.4.0).");
  EXPECT_EQ(lines[2], "  failed: more than the declared " + std::to_string(archive.size()) + " bytes");
  // The path names the folder inside the archive that holds VERSION, because that is the one to
  // copy.
  EXPECT_EQ(lines[4], "Verified and staged at: " + (final_folder / "payload/release-1").string());
  EXPECT_EQ(lines[5],
            "Nothing was replaced. To install it, stop the server, then copy that folder over this one,");
  EXPECT_EQ(lines[6], "keeping your config.toml (see docs/ADMIN_GUIDE.md).");

  // The archive is removed once it has been staged.
  EXPECT_EQ(folder_names(root / "update/download"), std::vector<std::string>{});
  EXPECT_EQ(folder_names(root / "update/staging"), std::vector<std::string>{"server-1.5.0"});
  EXPECT_EQ(test::read_file(final_folder / "payload/release-1/VERSION"), "1.5.0\n");
  EXPECT_EQ(test::read_file(final_folder / "payload/release-1/maps/town.vxl").size(), 70'000u);
  EXPECT_EQ(test::read_file(root / "VERSION"), "1.4.0\n");
  const json marker = json::parse(test::read_file(final_folder / "staged.json"));
  // The parsed object gives its keys in sorted order, so this checks which keys exist. The order
  // in the file is checked on the raw text below.
  std::vector<std::string> keys;
  for (const auto& item : marker.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"component", "mirror_directories", "preserve", "remove", "root",
                                            "schema", "sha256", "version"}));
  const std::string text = test::read_file(final_folder / "staged.json");
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema\": 2,\n  \"component\": \"server\",\n  \"version\": \"1.5.0\",\n"))
      << text;
  EXPECT_EQ(marker["root"], "release-1");
  EXPECT_EQ(marker["sha256"], sha256_hex(archive));

  // The preserve list is what the operator is told to keep; up to date after.
  json manifest = manifest_for(archive, {http.url("/s.zip")}, "1.6.0");
  manifest["components"]["server"]["preserve"] = json::array({"config.toml", "maps/custom"});
  // Here the manifest names the root itself, where the first release left it to be found.
  manifest["components"]["server"]["root"] = "release-1";
  http.set("/m.json", manifest.dump());
  out.str("");
  EXPECT_EQ(run_update(root.path(), "1.5.0", http.url("/m.json"), out), 0) << out.str();
  EXPECT_EQ(out_lines().back(), "keeping your config.toml, maps/custom (see docs/ADMIN_GUIDE.md).");
  // Staging 1.6.0 leaves the folder of the earlier release beside it.
  EXPECT_EQ(folder_names(root / "update/staging"),
            (std::vector<std::string>{"server-1.5.0", "server-1.6.0"}));

  out.str("");
  // Having the current version counts as success and returns 0; a manifest that cannot be used
  // returns 1.
  EXPECT_EQ(run_update(root.path(), "1.6.0", http.url("/m.json"), out), 0);
  EXPECT_EQ(out.str(), "Tumbleforge server 1.6.0 is up to date.\n");

  out.str("");
  http.set("/m.json", R"({"schema": 3})");
  EXPECT_EQ(run_update(root.path(), "1.0.0", http.url("/m.json"), out), 1);
  EXPECT_EQ(out.str(), "Update check failed: unsupported manifest schema 3\n");
}

TEST_F(UpdateClientTest, HostileArchivesStopStagingBeforeAnythingIsWritten) {
  // An earlier staged release that every refusal must leave alone.
  root.write("update/staging/server-1.4.0/staged.json", "{}");
  root.write("update/staging/server-1.4.0/payload/VERSION", "1.4.0\n");
  // Adds VERSION after the bad member, so the package would count as a server if that member were
  // not refused.
  const auto with_version = [](TestZip zip) { return zip.file("VERSION", "1.5.0\n").bytes(); };
  // An empty `error` means that only the "Update failed: " prefix is checked.
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  };
  // "a/../../evil" returns to the top with its first ".." and leaves it with the second. The
  // "bomb" holds one byte and declares 4026531840. In "many" two members declare 1610612736 each,
  // 3221225472 together. "grows" holds four bytes and declares two. In "twice" the VERSION added
  // by with_version meets the one already unpacked. "no server" skips with_version, so it has no
  // VERSION.
  const std::vector<Case> cases = {
      {"climbs out", with_version(TestZip().file("a/../../evil", "x")),
       "archive member escapes the staging folder: a/../../evil"},
      {"parent", with_version(TestZip().file("../evil", "x")),
       "archive member escapes the staging folder: ../evil"},
      {"drive", with_version(TestZip().file("C:evil", "x")),
       "archive member escapes the staging folder: C:evil"},
      {"absolute", with_version(TestZip().file("\\evil", "x")),
       "archive member escapes the staging folder: \\evil"},
      {"link",
       with_version(TestZip().add(
           {.name = "maps", .data = "/etc", .mode = S_IFLNK | 0777, .declared_size = std::nullopt})),
       "archive member is not a regular file or folder: maps"},
      {"device",
       with_version(
           TestZip().add({.name = "tty", .data = "", .mode = S_IFCHR | 0666, .declared_size = std::nullopt})),
       "archive member is not a regular file or folder: tty"},
      {"bomb",
       with_version(
           TestZip().add({.name = "big", .data = "x", .mode = S_IFREG | 0644, .declared_size = 0xF0000000u})),
       "the server package declares more than " + std::to_string(UPDATE_STAGED_BYTES_LIMIT) + " bytes"},
      {"many",
       with_version(
           TestZip()
               .add({.name = "a", .data = "x", .mode = S_IFREG | 0644, .declared_size = 0x60000000u})
               .add({.name = "b", .data = "x", .mode = S_IFREG | 0644, .declared_size = 0x60000000u})),
       "the server package declares more than " + std::to_string(UPDATE_STAGED_BYTES_LIMIT) + " bytes"},
      {"longer than declared",
       with_version(
           TestZip().add({.name = "grows", .data = "xxxx", .mode = S_IFREG | 0644, .declared_size = 2})),
       "archive member grows unpacks to more than its declared 2 bytes"},
      {"twice", with_version(TestZip().file("VERSION", "1.0.0\n")),
       "cannot write archive member VERSION: File exists"},
      {"no server", TestZip().file("readme.txt", "x").bytes(),
       "the server package has no VERSION or Tumbleforge.exe"},
      {"not a zip", "PK not really", ""},
  };
  for (const Case& c : cases) {
    http.set("/s.zip", c.archive);
    // The manifest is made from the bad archive itself, so size and hash match and the refusal has
    // to come from staging.
    http.set("/m.json", manifest_for(c.archive, {http.url("/s.zip")}).dump());
    out.str("");
    EXPECT_EQ(run_update(root.path(), "1.4.0", http.url("/m.json"), out), 1) << c.what;
    const std::vector<std::string> lines = out_lines();
    ASSERT_FALSE(lines.empty()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(lines.back(), "Update failed: " + c.error) << c.what;
    } else {
      EXPECT_TRUE(lines.back().starts_with("Update failed: ")) << c.what << ": " << lines.back();
    }
    // Neither the new version's folder nor its work folder may remain.
    EXPECT_EQ(folder_names(root / "update/staging"), std::vector<std::string>{"server-1.4.0"}) << c.what;
    EXPECT_EQ(test::read_file(root / "update/staging/server-1.4.0/payload/VERSION"), "1.4.0\n");
    // The climbing names would end up in one of the folders above the staging folder, so two of
    // them are looked at.
    EXPECT_FALSE(fs::exists(root / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(root / "update/evil")) << c.what;
  }
}

// Calls stage_update directly with an archive already on disk; the manifest's URL is not needed.
TEST_F(UpdateClientTest, RestagingTheSameVersionReplacesOnlyItsOwnFolder) {
  const std::string archive = TestZip().file("VERSION", "1.5.0\n").file("Tumbleforge.exe", "bin").bytes();
  root.write("update/download/server.zip", archive);
  root.write("update/staging/server-1.5.0/payload/old.txt", "old");
  // Looks like an extraction that was cut short; it must neither block the new one nor mix with
  // it.
  root.write("update/staging/server-1.5.0.extracting/payload/leftover", "x");
  const ServerRelease release = release_for(archive, {"https://unused.example/s.zip"});
  const fs::path staged = stage_update(root.path(), release, root / "update/download/server.zip");
  EXPECT_EQ(staged, root / "update/staging/server-1.5.0/payload");
  EXPECT_EQ(folder_names(root / "update/staging"), std::vector<std::string>{"server-1.5.0"});
  // old.txt is missing from the list: the earlier payload is replaced, not merged with the new
  // one.
  EXPECT_EQ(folder_names(staged), (std::vector<std::string>{"Tumbleforge.exe", "VERSION"}));
  // VERSION lies at the top of this archive, so the root is the payload folder itself.
  EXPECT_EQ(json::parse(test::read_file(root / "update/staging/server-1.5.0/staged.json"))["root"], ".");
}

// What an operator may leave at the download's path, at its partial file
// or at the staging folders' names (a pipe, a link to a file outside, a
// folder, a device): nothing waits, nothing is written through a link, and
// only what is ours by its kind goes. The partial file is the writer's own:
// whatever was left there is made anew; a folder at a staging folder's name
// is ours, and is replaced.
TEST_F(UpdateClientTest, WhatIsPlantedIsLeftAsItWas) {
  // Writing to a pipe without a reader would otherwise end the test program; ignored, it comes
  // back as an error. The earlier handler is restored at the end.
  const auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  const std::string archive = server_archive();
  http.set("/good.zip", archive);
  const ServerRelease release = release_for(archive, {http.url("/good.zip")});
  const fs::path downloads = root / "update/download";
  const fs::path staging = root / "update/staging";
  // Kept outside the update folder, which is removed before each combination.
  const fs::path package = root.write("kept/server.zip", archive);
  const fs::path canary = root.write("outside/canary.txt", test::CANARY_TEXT);
  // Turns a refusal into its text, with an empty string for success. Other exceptions pass through
  // and fail the test.
  const auto outcome = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (const UpdateError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  struct PlantedCase {
    const char* what;
    fs::path planted;
    std::function<void()> step;
    bool ours;  // the writer's own: the plant may go, unless it is a folder that cannot
  };
  const PlantedCase cases[] = {
      {"the download", downloads / "server.zip", [&] { download_verified(release, downloads, out); }, false},
      {"the partial download", downloads / "server.zip.partial",
       [&] { download_verified(release, downloads, out); }, true},
      {"the work folder", staging / "server-1.5.0.extracting",
       [&] { stage_update(root.path(), release, package); }, false},
      {"the staged folder", staging / "server-1.5.0", [&] { stage_update(root.path(), release, package); },
       false},
  };
  // Tries each kind of plant at each of the four paths, starting from an empty update folder.
  for (const test::Plant plant : test::PLANTS) {
    for (const PlantedCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ": " + test::plant_name(plant));
      fs::remove_all(root / "update");
      // Written again so that a canary changed in one round does not spoil the next.
      root.write("outside/canary.txt", test::CANARY_TEXT);
      // A kind that cannot be made here is passed over, and the others still run.
      if (!test::plant_at(c.planted, plant, canary)) continue;
      const bool staging_folder = c.planted.parent_path() == staging;
      std::string failure;
      // Opening a pipe can wait for its other end; the time bound turns such a wait into a
      // failure.
      EXPECT_TRUE(test::ends_within(10.0, [&] { failure = outcome(c.step); }, {c.planted}));
      EXPECT_EQ(test::read_file(canary), test::CANARY_TEXT);
      // A folder at either staging name is replaced, so staging succeeds and there is no plant
      // left to compare.
      if (staging_folder && plant == test::Plant::folder) {
        EXPECT_EQ(failure, "") << "a folder at a staging folder's name is ours";
        continue;
      }
      // The partial file is made anew over anything but a folder, so the download succeeds.
      if (c.ours && plant != test::Plant::folder) {
        EXPECT_EQ(failure, "");
        continue;
      }
      // What remains must be refused and left in place: foreign objects at the download or staging
      // names, and a folder at the partial file's or the download's name.
      EXPECT_NE(failure, "") << "the writer took what is not its own";
      std::string why;
      EXPECT_TRUE(test::plant_untouched(c.planted, plant, canary, &why)) << why;
    }
  }
  std::signal(SIGPIPE, previous_sigpipe);
}

// What stands at a staging folder's name and is not ours is named in the
// refusal and keeps what it holds: a regular file, another filesystem
// mounted at the name, or one mounted inside the folder, around which
// everything of ours goes.
TEST_F(UpdateClientTest, WhatIsNotOursAtAStagingNameIsNamedAndKeepsAllItHolds) {
  const std::string archive = server_archive();
  http.set("/s.zip", archive);
  http.set("/m.json", manifest_for(archive, {http.url("/s.zip")}).dump());
  const fs::path staging = root / "update/staging";
  // `mounted` has three meanings: null puts a regular file at the name, an empty string mounts at
  // the name itself, and "payload" mounts one level below it. "{}" in `refusal` stands for the
  // mount's path.
  struct Case {
    const char* name;     // the staging name
    const char* mounted;  // below it; nothing: a regular file at the name
    std::string refusal;  // after "Update failed: cannot stage into <name>: "
  };
  const Case cases[] = {
      {"server-1.5.0.extracting", nullptr, "it is a regular file, not a folder"},
      {"server-1.5.0", nullptr, "it is a regular file, not a folder"},
      {"server-1.5.0.extracting", "", "it is a mount point, left as it is"},
      {"server-1.5.0", "", "it is a mount point, left as it is"},
      {"server-1.5.0.extracting", "payload", "{} is a mount point, kept with all it holds"},
      {"server-1.5.0", "payload", "{} is a mount point, kept with all it holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.mounted == nullptr ? ": a regular file" : ": a mount at ") +
                 (c.mounted != nullptr ? c.mounted : ""));
    fs::remove_all(root / "update");
    fs::remove_all(root / "elsewhere");
    const fs::path name = staging / c.name;
    // Declared inside the loop, so it is destroyed before the next round's remove_all runs over
    // the same folders.
    std::optional<test::MountedFolder> mount;
    // The operator's file to check afterwards: the one at the name itself, or the one seen through
    // the mount.
    fs::path theirs = name;
    if (c.mounted == nullptr) {
      root.write(fs::relative(name, root.path()).string(), "the operator's own");
    } else {
      // Something of ours around the mount, as an earlier staging left it.
      root.write(fs::relative(name / "staged.json", root.path()).string(), "{}");
      fs::create_directories(name / c.mounted);
      root.write("elsewhere/theirs.txt", "the operator's own");
      // A mount at the name itself hides the staged.json just written there; with "payload" that
      // file stays visible beside the mount.
      mount.emplace(root / "elsewhere", name / c.mounted, test::MountKind::bind);
      // Leaves the whole test, not just this round. The regular-file cases come first in the
      // table, so they have run by then.
      if (!mount->mounted()) GTEST_SKIP() << "cannot mount here";
      theirs = name / c.mounted / "theirs.txt";
    }
    out.str("");
    EXPECT_EQ(run_update(root.path(), "1.4.0", http.url("/m.json"), out), 1);
    std::string refusal = c.refusal;
    if (const std::size_t at = refusal.find("{}"); at != std::string::npos)
      refusal.replace(at, 2, (name / c.mounted).string());
    EXPECT_EQ(out_lines().back(), "Update failed: cannot stage into " + name.string() + ": " + refusal)
        << out.str();
    EXPECT_EQ(test::read_file(theirs), "the operator's own");
    // Checked only for a mount inside the folder, where staged.json lies around it and must go
    // although the staging is refused.
    if (c.mounted != nullptr && *c.mounted != '\0') {
      EXPECT_FALSE(fs::exists(name / "staged.json")) << "what was ours around the mount stayed";
    }
    // When the final name is what blocks the staging, the work folder beside it must have been
    // cleared away.
    EXPECT_FALSE(fs::exists(staging / "server-1.5.0.extracting") && std::string(c.name) == "server-1.5.0")
        << "the work folder of a failed staging stayed";
  }
}

}  // namespace
}  // namespace tf
