// The KV6 model reader and writer, and the fuzz target's corpus.

#include "voxel/kv6.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/kv6_fuzz_entries.h"
#include "support/harness.h"

namespace tf::voxel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Overwrites four bytes in the host's byte order. memcpy copes with an unaligned offset, but
// nothing checks that `at + 4` still fits, so callers must stay inside the file.
void put_i32_at(Bytes& bytes, std::size_t at, std::int32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

TEST(Kv6, WrittenModelsReadBackInFileOrder) {
  // Given out of order: the file stores x outer, y inner, z increasing.
  const std::vector<Kv6Point> points{{1, 0, 2, 10, 20, 30},
                                     {0, 1, 0, 1, 2, 3},
                                     {0, 0, 3, 4, 5, 6},
                                     {0, 0, 1, 7, 8, 9},
                                     {1, 0, 2, 99, 99, 99}};
  const Bytes file = write_kv6(2, 2, 4, points, 1.0F, 1.0F, 2.0F);
  const KV6 model = KV6::from_bytes(file);
  EXPECT_EQ(model.xsiz, 2);
  EXPECT_EQ(model.zsiz, 4);
  EXPECT_FLOAT_EQ(model.zpiv, 2.0F);
  const std::vector<Kv6Point> expected{
      {0, 0, 1, 7, 8, 9}, {0, 0, 3, 4, 5, 6}, {0, 1, 0, 1, 2, 3}, {1, 0, 2, 10, 20, 30}};
  // Cell (1, 0, 2) was given twice; the colour 10, 20, 30 came first and must win over 99, 99, 99,
  // leaving four voxels out of five.
  EXPECT_EQ(model.get_points(), expected) << "a repeated cell keeps its first voxel";

  Bytes with_palette = file;
  with_palette.insert(with_palette.end(), {'S', 'P', 'a', 'l'});
  // 768 bytes are 256 palette entries of three bytes.
  with_palette.resize(with_palette.size() + 768, 7);
  EXPECT_EQ(KV6::from_bytes(with_palette).get_points(), expected) << "a trailing palette is ignored";
}

TEST(Kv6, MalformedFilesAreRefused) {
  // Voxel records start at byte 32 and take 8 bytes each. The offsets patched below count on
  // exactly three of them: the slice lengths begin at 32 + 3 * 8 = 56.
  const Bytes good = write_kv6(2, 2, 2, {{0, 0, 0, 1, 1, 1}, {1, 1, 1, 2, 2, 2}, {1, 1, 0, 3, 3, 3}});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  Bytes magic = good;
  magic[3] = 'X';
  cases.push_back({"magic", magic});
  Bytes negative = good;
  put_i32_at(negative, 8, -2);
  cases.push_back({"negative ysiz", negative});
  Bytes huge = good;
  put_i32_at(huge, 4, KV6_MAX_EDGE + 1);
  cases.push_back({"implausible xsiz", huge});
  Bytes count = good;
  // The file really holds three voxels, one in slice x 0 and two in slice x 1.
  put_i32_at(count, 28, 2);
  cases.push_back({"count disagrees with slices", count});
  Bytes slice = good;
  const std::size_t xlen_at = 32 + 3 * 8;
  // Swapping the slice lengths from 1, 2 to 2, 1 keeps their sum at 3, so comparing the total
  // alone would not notice; the column counts give it away.
  put_i32_at(slice, xlen_at, 2);
  put_i32_at(slice, xlen_at + 4, 1);
  cases.push_back({"columns disagree with a slice", slice});
  Bytes deep = good;
  deep[32 + 4] = 9;  // the first voxel's z
  cases.push_back({"voxel below the model", deep});
  // 31 is one byte short of the header, and 40 holds the header with one voxel of three.
  for (std::size_t cut : {0UL, 4UL, 31UL, 40UL, good.size() - 1}) {
    cases.push_back({"ends early", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut))});
  }
  for (const Case& c : cases) {
    EXPECT_THROW(KV6::from_bytes(c.bytes), Kv6Error) << c.what;
    // The fuzz entry gets the same bytes and must return normally although the reader refuses
    // them.
    fuzz::fuzz_kv6(c.bytes.data(), c.bytes.size());
  }
  EXPECT_THROW(write_kv6(1, 1, 1, {{0, 0, 1, 0, 0, 0}}), Kv6Error) << "the writer refuses a voxel outside";
}

TEST(Kv6, LoadRefusesMissingFiles) {
  test::TempRoot root;
  EXPECT_THROW(KV6::load(root / "absent.kv6"), Kv6Error);
  const Bytes file = write_kv6(1, 1, 1, {{0, 0, 0, 5, 6, 7}});
  const auto path = root.write("one.kv6", std::string(file.begin(), file.end()));
  EXPECT_EQ(KV6::load(path).block_count(), 1U);
}

TEST(Kv6FuzzCorpus, EveryInputIsRefusedOrWrittenBack) {
  const auto dir = test::source_dir() / "tests" / "fuzz" / "corpus" / "kv6";
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = test::read_file(entry.path());
    fuzz::fuzz_kv6(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  // An empty directory would otherwise pass without testing anything.
  EXPECT_GT(count, 0U);
  // Every prefix of a real model is survived.
  const Bytes file = write_kv6(3, 2, 5, {{0, 0, 0, 1, 2, 3}, {2, 1, 4, 4, 5, 6}, {1, 1, 2, 7, 8, 9}});
  // The bound is inclusive, so the last pass feeds the complete file.
  for (std::size_t n = 0; n <= file.size(); ++n) fuzz::fuzz_kv6(file.data(), n);
}

}  // namespace
}  // namespace tf::voxel
