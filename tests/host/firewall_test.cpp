// The firewall rule: its name, the netsh command and its quoting, and the
// commands an operator pastes on each system.

#include "host/firewall.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"

namespace tf::host {
namespace {

// Pins the firewall helpers as text: a program path and a port list go in, and a rule name, netsh
// arguments, a quoted command line and per-system instructions come out. The same ports feed the
// name, the localport value and the printed commands, so the expected strings tie these together.
// The macOS commands are also run through a real shell with printf in place of the tool. No
// firewall rule is added, because the one call that could do so is skipped on Windows.
TEST(FirewallRule, NameAndPortsAreDistinctAndAscending) {
  // Out of order and with a repeat: 32888, 32887, 32887 must come out as 32887,32888 in both the
  // name and localport, so the same set of ports gives the same rule name.
  const std::vector<int> ports = {32888, 32887, 32887};
  EXPECT_EQ(rule_name(ports), "Tumbleforge Server (UDP 32887,32888)");
  EXPECT_EQ(rule_name({27015}), "Tumbleforge Server (UDP 27015)");
  const auto arguments = netsh_add_arguments("C:/Games/Tumbleforge.exe", ports);
  // The arguments are still unquoted here, one element each, even where the name contains spaces;
  // quotes appear only in the joined command line.
  EXPECT_EQ(arguments,
            (std::vector<std::string>{"advfirewall", "firewall", "add", "rule",
                                      "name=Tumbleforge Server (UDP 32887,32888)", "dir=in", "action=allow",
                                      "protocol=UDP", "localport=32887,32888",
                                      "program=C:/Games/Tumbleforge.exe", "profile=any", "enable=yes"}));
}

TEST(FirewallRule, WindowsCommandLineQuotesNameAndProgramAlways) {
  EXPECT_EQ(
      windows_command_line("C:/Games/Tumbleforge.exe", {32887, 32888}),
      "netsh advfirewall firewall add rule name=\"Tumbleforge Server (UDP 32887,32888)\" dir=in action=allow "
      "protocol=UDP localport=32887,32888 program=\"C:/Games/Tumbleforge.exe\" profile=any enable=yes");
  // Each pair is an argument and its written form. Values of name= and program= get quotes even
  // when plain, while other values get them only for characters such as a space or parenthesis.
  // The split is at the first equals sign, so key=a=b c becomes key="a=b c", and an argument
  // without one is quoted whole.
  const std::vector<std::pair<std::string, std::string>> quoting = {
      {"program=C:/A & B|C^D<E>F/x.exe", "program=\"C:/A & B|C^D<E>F/x.exe\""},
      {"program=C:/Program Files (x86)/x.exe", "program=\"C:/Program Files (x86)/x.exe\""},
      {"name=plain", "name=\"plain\""},
      {"dir=in", "dir=in"},
      {"key=a b", "key=\"a b\""},
      {"key=a(b", "key=\"a(b\""},
      {"key=a=b c", "key=\"a=b c\""},
      {"advfirewall", "advfirewall"},
      {"two words", "\"two words\""},
  };
  for (const auto& [argument, written] : quoting) EXPECT_EQ(quote_netsh_argument(argument), written);
}

TEST(FirewallRule, WindowsRefusesPathsThatCannotBeQuoted) {
  // A double quote would end the quoted value early, cmd expands %TEMP% even inside quotes, and a
  // newline would cut the pasted command in two.
  for (const std::string& path :
       std::vector<std::string>{"C:/a\"b/x.exe", "C:/%TEMP%/x.exe", "C:/a\nb/x.exe"}) {
    ASSERT_TRUE(windows_program_problem(path).has_value()) << path;
    EXPECT_THROW(windows_command_line(path, {27015}), FirewallPathError) << path;
    // The instructions show the problem text in place of a command, whereas windows_command_line
    // throws for the same path.
    EXPECT_EQ(instructions(HostSystem::windows, path, {27015}), *windows_program_problem(path));
  }
  EXPECT_FALSE(windows_program_problem("C:/A & B/x.exe").has_value());
}

TEST(FirewallRule, InstructionsForWindowsAndLinux) {
  EXPECT_EQ(
      instructions(HostSystem::windows, "C:/T/Tumbleforge.exe", {27015}),
      "Press 'Add firewall rule' and accept the Windows prompt, or run this in an administrator terminal:\n"
      "netsh advfirewall firewall add rule name=\"Tumbleforge Server (UDP 27015)\" dir=in action=allow "
      "protocol=UDP localport=27015 program=\"C:/T/Tumbleforge.exe\" profile=any enable=yes");

  const auto one = test::lines_of(instructions(HostSystem::other, "/opt/t/Tumbleforge", {27015}));
  EXPECT_EQ(one, (std::vector<std::string>{
                     "Most desktop Linux systems have no firewall enabled. If yours does, run one of:",
                     "sudo ufw allow 27015/udp", "# or, with firewalld:",
                     "sudo firewall-cmd --permanent --add-port=27015/udp", "sudo firewall-cmd --reload"}));
  const std::string two = instructions(HostSystem::other, "/opt/t/Tumbleforge", {32888, 32887, 32888});
  const auto lines = test::lines_of(two);
  // Two distinct ports give eight lines: the introduction, two ufw lines, the firewalld remark,
  // two firewall-cmd lines, the reload and a closing ports line that the single-port text lacks.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], "sudo ufw allow 32887/udp");
  EXPECT_EQ(lines[2], "sudo ufw allow 32888/udp");
  EXPECT_EQ(lines.back(), "# ports: 32887,32888");
  EXPECT_FALSE(two.ends_with("\n"));
}

TEST(FirewallRule, MacInstructionsQuoteThePathForAPosixShell) {
  EXPECT_EQ(
      instructions(HostSystem::macos, "/Applications/T/Tumbleforge", {27015}),
      "macOS asks 'Accept incoming network connections?' the first time the server starts: choose Allow. "
      "If the firewall is on and you missed it, run:\n"
      "sudo /usr/libexec/ApplicationFirewall/socketfilterfw --add '/Applications/T/Tumbleforge'\n"
      "sudo /usr/libexec/ApplicationFirewall/socketfilterfw --unblockapp '/Applications/T/Tumbleforge'");

  // Each printed line, with the tool swapped for printf, must hand the shell
  // exactly one argument and run nothing inside the path.
  test::TempRoot root;
  // Two of the paths below embed a touch of this file, so it appears if the shell ever expands
  // them.
  const std::string marker = (root / "ran").string();
  for (const std::string& path : {std::string("/opt/a'b $(x)"), "/opt/`touch " + marker + "`/T",
                                  "/opt/\"$(touch " + marker + ")\"/T", std::string("/opt/a''b\\ c;d")}) {
    const auto lines = test::lines_of(instructions(HostSystem::macos, path, {27015}));
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& [line, option] :
         {std::pair{lines[1], std::string("--add ")}, {lines[2], "--unblockapp "}}) {
      const std::string prefix = "sudo /usr/libexec/ApplicationFirewall/socketfilterfw " + option;
      ASSERT_TRUE(line.starts_with(prefix)) << line;
      // printf repeats its format for each extra argument, so a path split into two words would
      // print two bracketed pieces instead of one.
      const auto script = root.write("line.sh", "printf '<%s>\\n' " + line.substr(prefix.size()) + "\n");
      // With -n the shell only parses the script, which catches an unbalanced quote before
      // anything runs.
      EXPECT_EQ(std::system(("sh -n '" + script.string() + "'").c_str()), 0) << line;
      FILE* run = ::popen(("sh '" + script.string() + "'").c_str(), "r");
      ASSERT_NE(run, nullptr);
      std::string output;
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, run) != nullptr) output += buffer;
      ::pclose(run);
      EXPECT_EQ(output, "<" + path + ">\n") << line;
    }
  }
  // Nothing removes the marker between paths, so one check after the loops covers them all.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(FirewallRule, WindowsCallsRunNothingElsewhere) {
  if (current_system() == HostSystem::windows) GTEST_SKIP() << "the elevated call needs an operator";
  const FirewallResult result = add_windows_rule("/opt/t/Tumbleforge", {27015});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "Only available on Windows.");
  EXPECT_EQ(windows_rule_exists({27015}), std::nullopt);
}

}  // namespace
}  // namespace tf::host
