/*
 * Swaps a fixed, map-backed mode lookup into the process-wide config registry around each test,
 * then puts the earlier one back. Tests derived from the fixture parse config text through load,
 * or capture the error message through refusal, and both run against that lookup.
 */
#pragma once

// Shared pieces of the configuration tests: a mode registry with the names
// an ordinary server registers, installed for the life of a fixture.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "runtime/config.h"

namespace tf::test {

inline const std::map<std::string, std::string>& ordinary_mode_names() {
  // Keys must be lowercase, since the lookup lowercases its input before searching.
  static const std::map<std::string, std::string> names{
      {"ctf", "ctf"},
      {"cctf", "cctf"},
      {"classic_ctf", "cctf"},
      {"classic-ctf", "cctf"},
      {"tdm", "tdm"},
      {"arena", "arena"},
      {"vip", "vip"},
      {"zom", "zom"},
      {"zombie", "zom"},
      {"mh", "mh"},
      {"multihill", "mh"},
      {"multi-hill", "mh"},
      {"tc", "tc"},
      {"territory_control", "tc"},
      {"territory-control", "tc"},
      {"dia", "dia"},
      {"diamond", "dia"},
      {"diamond_mine", "dia"},
      {"dem", "dem"},
      {"demolition", "dem"},
      {"oc", "oc"},
      {"occupation", "oc"},
  };
  return names;
}

inline std::optional<std::string> fake_canonical_mode_code(std::string_view name) {
  std::string key(name);
  // On all-blank input this erases everything, and the next erase starts at npos + 1, which wraps
  // to 0, so the key stays empty. " Classic-CTF\t" becomes "classic-ctf" and yields "cctf".
  key.erase(0, key.find_first_not_of(" \t"));
  key.erase(key.find_last_not_of(" \t") + 1);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto found = ordinary_mode_names().find(key);
  if (found == ordinary_mode_names().end()) return std::nullopt;
  return found->second;
}

inline std::vector<std::string> fake_registered_mode_codes() {
  std::vector<std::string> out;
  // Collects the keys, so aliases such as "zombie" are listed beside "zom", in the map's sorted
  // order.
  for (const auto& [name, code] : ordinary_mode_names()) out.push_back(name);
  return out;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Save before installing, or TearDown would restore the fake.
    previous_ = installed_config_mode_registry();
    install_config_mode_registry({fake_canonical_mode_code, fake_registered_mode_codes});
  }
  void TearDown() override { install_config_mode_registry(previous_); }

  static ServerConfig load(const std::string& text) { return load_config_text(text, "config.toml"); }

  // The refusal sentence of a text, or "" when it loads.
  static std::string refusal(const std::string& text) {
    // Only ConfigError becomes a string; another exception type escapes to the test.
    try {
      load(text);
    } catch (const ConfigError& error) {
      return error.what();
    }
    return "";
  }

 private:
  ConfigModeRegistry previous_;
};

}  // namespace tf::test
