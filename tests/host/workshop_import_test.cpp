// Workshop map import: containers and sidecars, portable names, the import
// with its roll-back and index, and finding items in Steam's folders. Every
// library and item here lives in a temporary folder.

#include "host/workshop_import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/workshop_fuzz_entries.h"
#include "support/harness.h"
#include "support/jop_container.h"
#include "voxel/map_generator.h"

namespace tf::host::workshop {
namespace {

namespace fs = std::filesystem;
using test::JopContainerWriter;

// Checks the Workshop import from the bytes of one container to a finished entry in the maps
// folder. The tests follow that path: parsing the container and its sidecar, validating the map,
// choosing a portable file stem, importing with replacement and roll-back, and finding items in
// folders and Steam libraries. Refusals are told apart by their message text, so a reworded
// message has to be changed here as well. The generated maps are built on first use and kept for
// the rest of the process.
const std::string& full_map() {
  static const std::string bytes = [] {
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::flat);
    return std::string(map.begin(), map.end());
  }();
  return bytes;
}

// A second valid map with other bytes than full_map, so that a re-import can be seen to replace
// the file and a roll-back to restore it.
const std::string& other_full_map() {
  static const std::string bytes = [] {
    voxel::MapGenOptions options;
    options.seed = 7;
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::hills, options);
    return std::string(map.begin(), map.end());
  }();
  return bytes;
}

// `tags` is raw JSON and goes in without quotes, so a caller can pass an empty array or several
// elements. The title goes between quotes unescaped and must not contain quotes itself.
std::string sidecar_with(const std::string& title, const std::string& tags = R"(["tdm"])") {
  return R"({"title": ")" + title + R"(", "author": "Mira", "tags": )" + tags + "}";
}

std::string container_of(const std::string& map, const std::string& sidecar) {
  return JopContainerWriter().ugc(sidecar).vxl(map).bytes();
}

// Turns a refusal into its message and returns an empty string when nothing is thrown. Any other
// exception type passes through and fails the test, so it cannot be mistaken for a refusal.
template <class Call>
std::string workshop_error_of(Call call) {
  try {
    call();
  } catch (const WorkshopError& error) {
    return error.what();
  }
  return "";
}

TEST(WorkshopContainer, ChunksAndTheirFaults) {
  // The unknown ZZZ chunk comes after both needed chunks and is tolerated; the ABC chunks in the
  // table below are met while the map is still outstanding and are refused.
  const JopContainer good =
      parse_container(JopContainerWriter().ugc("{}").vxl("MAP").chunk("ZZZ", "junk").bytes());
  EXPECT_EQ(good.vxl, "MAP");
  EXPECT_EQ(good.ugc, "{}");
  // A second map chunk met before the sidecar replaces the first.
  EXPECT_EQ(parse_container(JopContainerWriter().vxl("old").vxl("new").ugc("{}").bytes()).vxl, "new");

  // An empty file is reported as lacking its map, not its sidecar. The five-byte case needs an
  // explicit length because of its embedded NUL, and is shorter than the 8-byte chunk header. A
  // third argument to chunk declares a false length: 6 for the five bytes of "short", and the
  // largest 32-bit value, which must not wrap round when added to an offset. The last unknown
  // chunk starts at byte 10, after 8 header bytes and the 2 bytes of "{}".
  const std::vector<std::pair<std::string, std::string>> faults = {
      {JopContainerWriter().vxl("MAP").bytes(), "the item has no UGC sidecar"},
      {"", "the item has no VXL map data"},
      {JopContainerWriter().ugc("{}").bytes(), "the item has no VXL map data"},
      {std::string("VXL\0\1", 5), "the item ends inside a chunk header"},
      {JopContainerWriter().ugc("{}").chunk("VXL", "short", 6).bytes(), "the VXL chunk is truncated"},
      {JopContainerWriter().chunk("UGC", "{}", 0xFFFFFFFFu).bytes(), "the UGC chunk is truncated"},
      {JopContainerWriter().chunk("ABC", "x").bytes(), "unknown chunk at byte 0"},
      {JopContainerWriter().ugc("{}").chunk("ABC", "x").bytes(), "unknown chunk at byte 10"},
      {JopContainerWriter().ugc("{}").vxl("").bytes(), "the VXL map data is empty"},
  };
  for (const auto& [bytes, message] : faults) {
    EXPECT_EQ(workshop_error_of([&] { (void)parse_container(bytes); }), message) << message;
  }
  // The bytes are no valid chunk either, so getting the size message shows that the limit is
  // applied before any parsing.
  EXPECT_EQ(workshop_error_of([] { (void)parse_container(std::string(MAX_ITEM_BYTES + 1, 'x')); }),
            "the item is larger than 64 MiB");
}

TEST(WorkshopContainer, SidecarReading) {
  // The three leading bytes are a UTF-8 byte order mark, which must not stop the parse.
  EXPECT_EQ(parse_sidecar("\xEF\xBB\xBF{\"title\": \"Bom\"}")["title"], "Bom");
  // A lone E9 is not valid UTF-8, so the text is taken as Latin-1, where E9 is an e with an acute
  // accent, and comes back as the UTF-8 pair C3 A9.
  EXPECT_EQ(parse_sidecar("{\"title\": \"Caf\xE9\"}")["title"], "Caf\xC3\xA9");  // Latin-1
  // The text around the padding takes 9 bytes before it and 2 after it, hence the 11. The result
  // sits exactly on the limit and is accepted; the table adds one blank, which keeps it valid JSON
  // but puts it one byte over.
  std::string exact = "{\"pad\": \"" + std::string(MAX_SIDECAR_BYTES - 11, 'a') + "\"}";
  ASSERT_EQ(exact.size(), MAX_SIDECAR_BYTES);
  EXPECT_NO_THROW((void)parse_sidecar(exact));
  const std::vector<std::pair<std::string, std::string>> faults = {
      {exact + " ", "the UGC sidecar is empty or larger than 1 MiB"},
      {"", "the UGC sidecar is empty or larger than 1 MiB"},
      {"[1, 2]", "the UGC sidecar is not a JSON object"},
  };
  for (const auto& [bytes, message] : faults) {
    EXPECT_EQ(workshop_error_of([&] { (void)parse_sidecar(bytes); }), message);
  }
  // Only the start is compared, because the rest of the message carries the parser's own details.
  EXPECT_TRUE(
      workshop_error_of([] { (void)parse_sidecar("{nope"); }).starts_with("the UGC sidecar is not JSON: "));

  // Tags are trimmed and lowercased before they are matched. "Map", "arena" and the number 4 name
  // no mode and the second tdm is a duplicate, so six tags leave two modes.
  EXPECT_EQ(sidecar_modes(nlohmann::json::parse(R"({"tags": ["Map", "TDM", " ctf ", "arena", 4, "tdm"]})")),
            (std::vector<std::string>{"tdm", "ctf"}));
  // A plain string in place of the array gives no modes and no error.
  EXPECT_TRUE(sidecar_modes(nlohmann::json::parse(R"({"tags": "tdm"})")).empty());
}

TEST(WorkshopContainer, MapValidation) {
  EXPECT_NO_THROW(validate_vxl(full_map()));
  voxel::MapGenOptions small;
  small.edge = 256;
  // A map with an edge of 256 covers a quarter of the required area, so being well formed in
  // itself is not enough.
  const voxel::Bytes quarter = voxel::generate_map_file(voxel::MapKind::small, small);
  EXPECT_EQ(workshop_error_of([&] { validate_vxl(std::string(quarter.begin(), quarter.end())); }),
            "the VXL data is not a complete 512 x 512 map");
  // The cut is at the very end of the data, so a check that stopped before the last columns would
  // not notice it.
  EXPECT_EQ(workshop_error_of([] { validate_vxl(full_map().substr(0, full_map().size() - 3)); }),
            "the VXL data is not a complete 512 x 512 map");
}

TEST(WorkshopContainer, FuzzCorpusRuns) {
  const fs::path dir = test::source_dir() / "tests" / "fuzz" / "corpus" / "workshop";
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string bytes = test::read_file(entry.path());
    // No result is compared: a corpus file passes when it goes through without a crash or an
    // escaping exception.
    fuzz::fuzz_workshop(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  // Without this count an emptied corpus folder would pass with nothing run.
  EXPECT_GE(count, 3u);
}

TEST(WorkshopNames, PortableStems) {
  // Each case is a title, an id and the expected stem. Titles that leave nothing usable, match a
  // Windows device name, look like a synced copy or have one character give Workshop_ and the id.
  // Stems end at 40 characters: 39 letters, an underscore and "b" make 41, and the underscore left
  // at the end by the cut is dropped too, so 39 remain. With an empty title the id is converted by
  // the same rules, and ".." leaves an empty stem for the caller to handle.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"\xD0\xA1\xD1\x82\xD0\xB0\xD1\x80\xD0\xB0\xD1\x8F "
       "\xD0\x9A\xD1\x80\xD0\xB5\xD0\xBF\xD0\xBE\xD1\x81\xD1\x82\xD1\x8C",
       "1", "Staraya_Krepost"},
      {"\xD0\x96\xD1\x83\xD0\xBA", "1", "Zhuk"},
      {"Caf\xC3\xA9 \xEF\xBC\xA1rena!", "1", "Cafe_Arena"},  // accents and full-width letters keep their base
      {"!!", "123", "Workshop_123"},
      {"Con", "123", "Workshop_123"},
      {"lpt9", "123", "Workshop_123"},
      {"Subscribed_99", "123", "Workshop_123"},
      {"x", "123", "Workshop_123"},
      {std::string(60, 'a'), "1", std::string(40, 'a')},
      {std::string(39, 'a') + " b", "1", std::string(39, 'a')},
      {"", "../x y", "x_y"},  // a loose container's stem is made portable too
      {"", "..", ""},
  };
  for (const auto& [title, id, stem] : cases) EXPECT_EQ(safe_stem(title, id), stem) << title << " / " << id;
}

TEST(WorkshopNames, ChoosingAFreeStem) {
  const test::TempRoot root;
  root.write("Quarry_Run.vxl", "x");
  root.write("quarry_run_2.TXT", "x");
  // The .vxl file takes the plain stem and the .TXT file takes _2, although its case differs, so
  // the search ends at _3. Names differing only in case would collide on a file system that
  // ignores it.
  EXPECT_EQ(choose_stem(root.path(), "Quarry Run", "5"), "Quarry_Run_3");
  // The index says that item 5 already owns Quarry_Run, so the existing name is reused instead of
  // avoided.
  EXPECT_EQ(choose_stem(root.path(), "Quarry Run", "5", ImportIndex{{"5", "Quarry_Run"}}), "Quarry_Run");
  // An index entry whose map is gone is not reused.
  EXPECT_EQ(choose_stem(root.path(), "Fresh", "6", ImportIndex{{"6", "Gone"}}), "Fresh");
  // Neither the empty title nor "!!" yields a stem, so the first 12 characters of the last
  // argument follow Workshop_.
  EXPECT_EQ(choose_stem(root.path(), "", "!!", std::nullopt, "0123456789abcdef"), "Workshop_0123456789ab");
  root.write(std::string(40, 'q') + ".vxl", "x");
  // The 45 letters are cut to 40, and that name is taken. The numbered form cuts the letters to 36
  // first, so the suffix fits within the limit: 36 + 2 = 38.
  EXPECT_EQ(choose_stem(root.path(), std::string(45, 'q'), "1"), std::string(36, 'q') + "_2");
}

// Gives each test its own root. The maps folder is not created here, so a successful import has to
// make it and a refused one can be seen to leave it absent.
class WorkshopImport : public ::testing::Test {
 protected:
  fs::path maps() const { return root_ / "maps"; }
  // Sets only the id and the source path, so import_item has to take the title and modes from the
  // container. A second call with the same folder and id replaces the file, which is how an
  // updated item is imitated.
  WorkshopItem item_in(const std::string& folder, const std::string& id, const std::string& bytes) {
    WorkshopItem item;
    item.published_id = id;
    item.source = root_.write(folder + "/" + id + "/" + id + "_legacy.bin", bytes);
    return item;
  }
  std::string read(const std::string& name) const { return test::read_file(maps() / name); }

  test::TempRoot root_;
};

TEST_F(WorkshopImport, ImportsReimportsAndRollsBack) {
  const std::string first_sidecar = sidecar_with("Quarry Run", R"(["ctf", "tdm"])");
  WorkshopItem item = item_in("items", "4242", container_of(full_map(), first_sidecar));
  // Without a third argument the import uses the server's own metadata check; the later calls pass
  // a callback to decide the outcome themselves.
  const ImportResult first = import_item(item, maps());
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.stem, "Quarry_Run");
  EXPECT_EQ(first.message, "Imported as Quarry_Run");
  EXPECT_EQ(first.item.imported_as, "Quarry_Run");
  // The sidecar lists ctf before tdm, so the modes come out in a fixed order and not in that of
  // the tags.
  EXPECT_EQ(first.item.modes, (std::vector<std::string>{"tdm", "ctf"}));
  EXPECT_EQ(read("Quarry_Run.vxl"), full_map());
  // The sidecar is stored twice, byte for byte, as .txt and as .ugc.
  EXPECT_EQ(read("Quarry_Run.txt"), first_sidecar);
  EXPECT_EQ(read("Quarry_Run.ugc"), first_sidecar);
  EXPECT_EQ(load_index(maps()), (ImportIndex{{"4242", "Quarry_Run"}}));
  const std::string index_text = read(std::string(INDEX_NAME));
  EXPECT_EQ(index_text, "{\n  \"4242\": \"Quarry_Run\"\n}\n");
  EXPECT_EQ(custom_map_modes(maps()).at("Quarry_Run"), (std::vector<std::string>{"tdm", "ctf"}));

  // The same item with a new title updates the map in place.
  const std::string second_sidecar = sidecar_with("Quarry Run Remade", R"(["tdm"])");
  item = item_in("items", "4242", container_of(other_full_map(), second_sidecar));
  const ImportResult again = import_item(item, maps());
  ASSERT_TRUE(again.ok) << again.message;
  // The stem comes from the index entry for 4242, not from the new title, so a setting that names
  // the map stays valid.
  EXPECT_EQ(again.stem, "Quarry_Run");
  EXPECT_EQ(read("Quarry_Run.vxl"), other_full_map());
  EXPECT_EQ(read("Quarry_Run.ugc"), second_sidecar);

  // A metadata check that fails puts every file back, and the index stays.
  item = item_in("items", "4242", container_of(full_map(), sidecar_with("Third", R"(["tdm", "dem"])")));
  // The callback records the modes it is asked about, accepts tdm and throws for dem, so the
  // import fails partway through its checks. It is given the final path in the maps folder, where
  // the new files already stand and have to be rolled back.
  std::vector<std::string> checked;
  const ImportResult failed = import_item(item, maps(), [&](const fs::path& path, std::string_view mode) {
    EXPECT_EQ(path, maps() / "Quarry_Run.vxl");
    checked.emplace_back(mode);
    if (mode == "dem") throw std::runtime_error("no demolition sites");
  });
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "the server could not read the map's sidecar for dem: no demolition sites");
  EXPECT_EQ(checked, (std::vector<std::string>{"tdm", "dem"}));
  // Roll-back returns to the state just before this import, which is the second map and sidecar,
  // not the first.
  EXPECT_EQ(read("Quarry_Run.vxl"), other_full_map());
  EXPECT_EQ(read("Quarry_Run.txt"), second_sidecar);
  EXPECT_EQ(read("Quarry_Run.ugc"), second_sidecar);
  EXPECT_EQ(read(std::string(INDEX_NAME)), index_text);
  // A .partial file left here would mean that a temporary copy had outlived the roll-back.
  for (const auto& entry : fs::directory_iterator(maps())) {
    EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
  }
}

TEST_F(WorkshopImport, FreshMapFailingItsCheckLeavesNothing) {
  const WorkshopItem item = item_in("items", "77", container_of(full_map(), sidecar_with("Brand New", "[]")));
  std::vector<std::string> checked;
  const ImportResult failed = import_item(item, maps(), [&](const fs::path&, std::string_view mode) {
    checked.emplace_back(mode);
    throw std::runtime_error("broken");
  });
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(checked, std::vector<std::string>{"tdm"});  // a map without modes is checked for tdm
  // There are no earlier files to put back, so rolling back a new map means deleting all three of
  // its files.
  EXPECT_FALSE(fs::exists(maps() / "Brand_New.vxl"));
  EXPECT_FALSE(fs::exists(maps() / "Brand_New.txt"));
  EXPECT_FALSE(fs::exists(maps() / "Brand_New.ugc"));
  // The index does not exist either, so an item is remembered only once its check has passed.
  EXPECT_FALSE(fs::exists(maps() / std::string(INDEX_NAME)));
}

// The server's own metadata check refuses a sidecar whose layout no mode
// could build (a neutral base whose box overflows) or whose editor rows hold
// more crates than a map may: such a map never lands in the maps folder.
TEST_F(WorkshopImport, ASidecarWhoseLayoutOverflowsIsRefused) {
  // Builds 300 entries, 44 more than the limit of 256. The refusal names index 256, which is the
  // first entry past it when counting from 0. The comma is left out before the first entry so that
  // the joined text is valid JSON.
  std::string crates;
  for (int i = 0; i < 300; ++i)
    crates += std::string(i ? ", " : "") + R"({"item": "ugc_block_drop", "position": [)" + std::to_string(i) +
              ", 100, 100]}";
  // 1.7e308 is itself a valid double, but the largest is about 1.8e308, so adding even half of the
  // box width overflows to infinity. The {} holds the place of the sidecar's path, which depends
  // on the temporary root and is filled in below.
  const std::pair<std::string, std::string> cases[] = {
      {R"("mh_base_points": [[1.7e308, 256, 30]], "mh_base_w_h_d": [[1.7e308, 1.7e308, 1.7e308]])",
       "mh_base_points[0] in {} is out of range"},
      {R"("ugc_entities": [)" + crates + "]",
       "ugc_entities[256] in {} is past the limit: a map may hold at most 256 block crate points"},
  };
  int id = 91;
  for (const auto& [fields, refusal] : cases) {
    SCOPED_TRACE(refusal);
    const std::string sidecar = R"({"title": "Far Hills", "author": "Mira", "tags": ["tc"], )" + fields + "}";
    const ImportResult failed =
        import_item(item_in("items", std::to_string(id++), container_of(full_map(), sidecar)), maps());
    EXPECT_FALSE(failed.ok);
    std::string expected = "the server could not read the map's sidecar for tc: " + refusal;
    expected.replace(expected.find("{}"), 2, (maps() / "Far_Hills.ugc").string());
    EXPECT_TRUE(failed.message.starts_with(expected)) << failed.message;
    // The check had the files to read in the maps folder, so their absence now shows that they
    // were removed again.
    EXPECT_FALSE(fs::exists(maps() / "Far_Hills.vxl"));
    EXPECT_FALSE(fs::exists(maps() / "Far_Hills.ugc"));
  }
}

TEST_F(WorkshopImport, RefusedItemsWriteNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {container_of("not a map", sidecar_with("Bad")), "the VXL data is not a complete 512 x 512 map"},
      {container_of(full_map(), "[]"), "the UGC sidecar is not a JSON object"},
      {JopContainerWriter().vxl(full_map()).bytes(), "the item has no UGC sidecar"},
  };
  for (const auto& [bytes, message] : cases) {
    const ImportResult result = import_item(item_in("bad", "9", bytes), maps());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, message);
  }
  // Not even the folder was created, so these refusals all come before the first write.
  EXPECT_FALSE(fs::exists(maps()));
}

TEST_F(WorkshopImport, LooseContainerGetsASafeNameAndTheServerChecksIt) {
  // The server's own metadata loader reads the imported map.
  WorkshopItem loose;
  // With an empty title the stem is made from this id. The dots and the slash have to go, or the
  // path would lead out of the maps folder.
  loose.published_id = "../x y";
  loose.source = root_.write("picked/x y.jop", container_of(full_map(), sidecar_with("")));
  const ImportResult result = import_item(loose, maps());
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.stem, "x_y");
  EXPECT_TRUE(fs::is_regular_file(maps() / "x_y.vxl"));
  EXPECT_TRUE(load_index(maps()).empty());  // only numeric ids are remembered

  WorkshopItem odd;
  // This id leaves no usable characters, so the stem is Workshop_ followed by 12 characters taken
  // from the content.
  odd.published_id = "..";
  odd.source = root_.write("picked/odd.jop", container_of(full_map(), sidecar_with("")));
  const ImportResult named_by_content = import_item(odd, maps());
  ASSERT_TRUE(named_by_content.ok);
  EXPECT_TRUE(named_by_content.stem.starts_with("Workshop_"));
  EXPECT_EQ(named_by_content.stem.size(), std::string("Workshop_").size() + 12);
}

TEST_F(WorkshopImport, IndexIgnoresForeignEntries) {
  // An entry needs a numeric key and a portable name as its value. "x1" fails on its key, 13 on
  // the path characters, 14 because it is empty, 15 by its type and 16 by its blank, so only 12
  // remains.
  root_.write(
      "maps/.workshop_imports.json",
      R"({"12": "Good-Name_1", "x1": "Fine", "13": "../escape", "14": "", "15": 7, "16": "has space"})");
  EXPECT_EQ(load_index(maps()), (ImportIndex{{"12", "Good-Name_1"}}));
  // Valid JSON that is no object counts as an empty index and not as an error.
  root_.write("maps/.workshop_imports.json", "[1]");
  EXPECT_TRUE(load_index(maps()).empty());
}

TEST(WorkshopScan, ItemFoldersSyncedCopiesAndLooseContainers) {
  const test::TempRoot root;
  // Folder 123456 holds two containers but gives one item, with the _legacy.bin file preferred.
  // Folder 42 has no container, so item 42 comes from the synced pair. Subscribed_042 adds no
  // entry, and neither does Subscribed_77, which lacks its .ugc file. A loose container takes the
  // digits at the end of its name as its id, 98765 and not 2024, or else the whole stem, and its
  // extension may be in capitals.
  root.write("picked/123456/abc_legacy.bin", "x");
  root.write("picked/123456/zzz.jop", "x");
  root.write("picked/42/readme.txt", "no container");
  root.write("picked/Subscribed_42.vxl", "x");
  root.write("picked/Subscribed_42.ugc", "x");
  root.write("picked/Subscribed_042.vxl", "x");
  root.write("picked/Subscribed_042.ugc", "x");
  root.write("picked/Subscribed_77.vxl", "no sidecar");
  root.write("picked/map_2024_98765.jop", "x");
  root.write("picked/plain.JOP", "x");
  const std::vector<WorkshopItem> items = scan_folder(root / "picked");
  std::vector<std::pair<std::string, std::string>> found;
  for (const WorkshopItem& item : items)
    found.emplace_back(item.published_id, item.source.filename().string());
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{"123456", "abc_legacy.bin"},
                                                                     {"42", "Subscribed_42.vxl"},
                                                                     {"98765", "map_2024_98765.jop"},
                                                                     {"plain", "plain.JOP"}}));
  // A synced copy keeps its sidecar in a file of its own, so the item has to carry a second path.
  EXPECT_EQ(items[1].sidecar, root / "picked" / "Subscribed_42.ugc");

  // Picking one item's own folder.
  const std::vector<WorkshopItem> own = scan_folder(root / "picked" / "123456");
  ASSERT_GE(own.size(), 1u);
  // Here the id comes from the name of the picked folder itself, not from a folder inside it.
  EXPECT_EQ(own[0].published_id, "123456");
  // A folder that does not exist gives an empty list instead of an exception.
  EXPECT_TRUE(scan_folder(root / "nowhere").empty());
}

TEST(WorkshopScan, CopiesOfOneItemAndSorting) {
  const test::TempRoot root;
  // Item 555 is broken in the first folder and good in the second, so the readable copy wins
  // although it is found later. Item 666 is good twice, and the copy from the earlier folder wins.
  // Item 777 has no good copy and is still listed, with its error.
  root.write("first/555/broken_legacy.bin", "garbage");
  root.write("second/555/good_legacy.bin", container_of(full_map(), sidecar_with("Good Copy")));
  root.write("second/666/a_legacy.bin", container_of(full_map(), sidecar_with("alpha")));
  root.write("third/666/b_legacy.bin", container_of(full_map(), sidecar_with("Later Copy")));
  root.write("third/777/c_legacy.bin", "garbage-data");
  const std::vector<WorkshopItem> items =
      find_items({root / "first", root / "second", root / "third"}, std::nullopt, std::vector<fs::path>{});
  ASSERT_EQ(items.size(), 3u);
  // In plain byte order the capital G would sort before the small a, so this order shows that
  // titles are compared without regard to case.
  EXPECT_EQ(items[0].display_title(), "alpha");
  EXPECT_EQ(items[1].display_title(), "Good Copy");
  EXPECT_EQ(items[1].source.parent_path().parent_path(), root / "second");
  EXPECT_EQ(items[2].published_id, "777");  // not importable: last
  EXPECT_EQ(items[2].display_title(), "Workshop 777");
  // The 12 bytes of "garbage-data" are enough for an 8-byte chunk header, so the fault is the
  // unknown tag at byte 0 and not a short header.
  EXPECT_EQ(items[2].error, "unknown chunk at byte 0");
  EXPECT_EQ(items[0].author, "Mira");
  // The size adds up the map and the sidecar only; the container's chunk headers are not counted.
  EXPECT_EQ(items[0].size, full_map().size() + sidecar_with("alpha").size());
}

TEST(WorkshopScan, SteamLibrariesFromAFakeHome) {
  const test::TempRoot home;
  const fs::path steam = home / ".local/share/Steam";
  const fs::path second = home / "games/Library Two";
  const fs::path third = home / "games/Lib3";
  fs::create_directories(second / "steamapps/workshop/content/873211");
  // This folder exists on disk, but neither layout below names it, so it must not turn up among
  // the libraries.
  fs::create_directories(third);
  fs::create_directories(steam / "steamapps/workshop/content/873211");
  fs::create_directories(home / ".steam");
  fs::create_directory_symlink(steam, home / ".steam/steam");

  // Quotes and backslashes in a path are escaped with a backslash in this format, so the path has
  // to be escaped before it is pasted into the text; the parser undoes it.
  const std::string escaped_second = [&] {
    std::string out;
    for (const char c : second.string()) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }();
  // In the old layout a numbered key holds the path directly. The other two entries also have
  // plain string values and must be passed over because their keys are not numbers.
  const std::string old_layout =
      "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1700000000\"\n"
      "\t\"ContentStatsID\"\t\t\"-42\"\n\t\"1\"\t\t\"" +
      escaped_second + "\"\n}\n";
  // In the new layout a numbered key opens a block and the path stands under "path". The entry
  // inside "apps" looks just like an old-style folder, a number with a string value, and must not
  // be taken for a library.
  const std::string new_layout = "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                                 "\"\n\t\t\"label\"\t\t\"\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                                 escaped_second +
                                 "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"873211\"\t\t\"1234\"\n\t\t}\n\t}\n}\n";
  EXPECT_EQ(parse_libraryfolders(old_layout), std::vector<fs::path>{second});
  EXPECT_EQ(parse_libraryfolders(new_layout), (std::vector<fs::path>{steam, second}));
  // Once the C++ literal is read, the text still holds doubled backslashes, and the parser has to
  // halve them.
  EXPECT_EQ(parse_libraryfolders("\t\"path\"\t\"C:\\\\Games\\\\Steam\"\n"),
            std::vector<fs::path>{"C:\\Games\\Steam"});

  // ~/.steam/steam links to the same installation and is listed once.
  EXPECT_EQ(steam_roots(HostSystem::other, home.path()), std::vector<fs::path>{home / ".steam/steam"});
  for (const std::string& layout : {old_layout, new_layout}) {
    home.write(".local/share/Steam/steamapps/libraryfolders.vdf", layout);
    const std::vector<fs::path> libraries = steam_libraries(steam_roots(HostSystem::other, home.path()));
    // The new layout names the Steam folder by its real path, while the root was reached through
    // the link. Both are the same folder, so it is listed once, under the link, and both layouts
    // give the same two libraries.
    EXPECT_EQ(libraries, (std::vector<fs::path>{home / ".steam/steam", second}));
    EXPECT_EQ(workshop_folders(libraries),
              (std::vector<fs::path>{home / ".steam/steam/steamapps/workshop/content/873211",
                                     second / "steamapps/workshop/content/873211"}));
  }
}

}  // namespace
}  // namespace tf::host::workshop
