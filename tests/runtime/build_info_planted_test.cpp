// The build stamp written where an operator left a pipe, a link of another
// user's to a file outside, a folder or a device: the write never waits, is
// refused by what is there, and leaves it as it was. An operator's own link
// to a regular file is written through, and stays.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "runtime/build_info.h"
#include "support/harness.h"
#include "support/planted_paths.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

TEST(BuildInfoTest, AStampLeavesWhatIsPlantedAtItsPath) {
  const auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  test::TempRoot root;
  const fs::path stamp = root / "build_info.json";
  const fs::path canary = root.write("outside/canary.txt", test::CANARY_TEXT);
  for (const test::Plant plant : {test::Plant::pipe, test::Plant::link_to_canary, test::Plant::folder,
                                  test::Plant::device, test::Plant::operator_link}) {
    for (const bool temporary : {false, true}) {
      SCOPED_TRACE(std::string(test::plant_name(plant)) +
                   (temporary ? " at the temporary" : " at the stamp"));
      fs::remove_all(stamp);
      root.write("outside/canary.txt", test::CANARY_TEXT);
      const fs::path planted = temporary ? fs::path(stamp.string() + ".tmp") : stamp;
      if (!test::plant_at(planted, plant, canary)) continue;
      bool written = false;
      EXPECT_TRUE(test::ends_within(5.0,
                                    [&] {
                                      try {
                                        write_build_info(stamp, 1767225600);
                                        written = true;
                                      } catch (const std::runtime_error&) {
                                      }
                                    },
                                    {planted}));
      if (plant == test::Plant::operator_link && !temporary) {
        EXPECT_TRUE(written);
        EXPECT_NE(test::read_file(canary).find("\"build_epoch\": 1767225600"), std::string::npos)
            << test::read_file(canary);
        std::string why;
        EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
        fs::remove_all(planted);
        continue;
      }
      EXPECT_EQ(test::read_file(canary), test::CANARY_TEXT);
      if (temporary && plant != test::Plant::folder) {
        EXPECT_TRUE(written);
        continue;
      }
      EXPECT_FALSE(written);
      std::string why;
      EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
      fs::remove_all(planted);
    }
  }
  std::signal(SIGPIPE, previous_sigpipe);
}

}  // namespace
}  // namespace tf
