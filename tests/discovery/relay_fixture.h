#pragma once

// The relay helper played by a python stand-in (relay_standin.py): it is
// installed as relay/jop-retail-relay.sh with an empty steam_api64.dll beside
// it, plays the scripted runs and logs what it received.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/discovery_fixture.h"
#include "discovery/relay_bridge.h"

namespace tf::test {

inline constexpr std::string_view RELAY_USER = "76561197960287930";
inline constexpr std::string_view RELAY_OTHER_USER = "76561197960287931";
inline constexpr std::string_view RELAY_THIRD_USER = "76561197960287932";

struct RelayStandIn {
  // `runs`: one list of steps per helper start.
  explicit RelayStandIn(const nlohmann::json& runs) {
    helper = install_python_helper(root, "tests/discovery/relay_standin.py", "relay/jop-retail-relay.sh");
    root.write("relay/steam_api64.dll", "");
    root.write("relay/script.json", nlohmann::json{{"runs", runs}}.dump());
  }

  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(root.path() / "relay" / "relay.log");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // Every line the helper received, in order, from one run (0: any run).
  std::vector<RelayFields> received(int run = 0) const {
    std::vector<RelayFields> out;
    for (const nlohmann::json& record : records()) {
      if (!record.contains("recv") || (run != 0 && record["run"] != run)) continue;
      RelayFields fields;
      const std::string line = record["recv"];
      std::size_t from = 0;
      for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        fields.push_back(line.substr(from, tab - from));
      fields.push_back(line.substr(from));
      out.push_back(std::move(fields));
    }
    return out;
  }
  // How many records carry `key` (with `value` when given).
  std::size_t count(const std::string& key, const nlohmann::json& value = nullptr) const {
    std::size_t n = 0;
    for (const nlohmann::json& record : records())
      if (record.contains(key) && (value.is_null() || record[key] == value)) ++n;
    return n;
  }

  TempRoot root;
  std::filesystem::path helper;
};

// Script steps.
inline nlohmann::json relay_connect() {
  return {{"connect", true}};
}
inline nlohmann::json relay_send(const std::string& line) {
  return {{"send", line}};
}
inline nlohmann::json relay_hello() {
  return relay_send("HELLO\t1\t{token}");
}
inline nlohmann::json relay_ready(std::string_view steam = RELAY_USER) {
  return relay_send("READY\t" + std::string(steam));
}
inline nlohmann::json relay_expect(const std::string& verb) {
  return {{"expect", verb}};
}

}  // namespace tf::test
