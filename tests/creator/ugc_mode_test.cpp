// The map-creator mode and its editor packets, on the mode harness with two
// scripted clients.

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <any>
#include <chrono>
#include <future>

#include "core/server.h"
#include "creator/ugc_mode.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "gamedata/map_creator.h"
#include "modes/mode_registry.h"
#include "protocol/packets.h"
#include "session/block_handlers.h"
#include "session/handler_registry.h"
#include "session/initial_info_builder.h"
#include "support/mode_harness.h"
#include "world/world_manager.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using test::ModeHarness;
using test::RecordedPacket;

// z grows downwards, so ground_z - 1 is the free cell resting on the ground and smaller values are
// higher up.
constexpr int ground_z = voxel::FLAT_GROUND_Z;

// Registers the mode and its handlers for one test and withdraws the mode after.
struct UgcRegistration {
  // The mode must be registered before a harness is built, since the harness asks for it by the
  // name "ugc".
  UgcRegistration() {
    register_ugc_mode();
    register_ugc_handlers();
  }
  ~UgcRegistration() { unregister_mode("ugc"); }
};

// Fields left out keep their defaults. The settings test relies on one of them, the target mode
// "tdm".
std::shared_ptr<UGCProject> empty_project() {
  UGCProjectFields fields;
  fields.title = "Editor Test";
  fields.baseplate = "grassland";
  return std::make_shared<UGCProject>(std::move(fields));
}

// Runs the editor mode on a flat map with its project files in a scratch folder. The tests call
// the mode directly or send packets through its registered handlers, then look at the packets each
// player received, the project object and the files on disk.
class UgcModeTest : public testing::Test {
 protected:
  void SetUp() override { start(); }

  // Builds a fresh server around the current project_. A test can fill the project first and call
  // this again, so that the mode starts with those objects already in place.
  void start(std::function<void(ServerConfig&)> more = nullptr) {
    // The old harness is destroyed before the new one is built, so two servers never share the
    // project and its files.
    harness_.reset();
    ModeHarness::Options options;
    options.mode = "ugc";
    options.map = voxel::MapKind::flat;
    options.configure = [this, more](ServerConfig& config) {
      config.ugc_runtime = true;
      config.ugc_project = project_;
      config.ugc_vxl_path = (files_ / "proj.vxl").string();
      config.ugc_sidecar_path = (files_ / "proj.ugc").string();
      config.ugc_preview_path = (files_ / "proj.png").string();
      config.ugc_prefabs = {"Hut"};
      config.entities_wire_ready = false;
      // The test's own changes come last and can override any of the settings above.
      if (more) more(config);
    };
    harness_ = std::make_unique<ModeHarness>(options);
  }

  UGCMode& mode() { return harness_->mode_as<UGCMode>(); }
  ServerConfig& config() { return harness_->server->config; }

  // A player on the ground at (x, y) holding the object tool.
  Player& builder(const std::string& name, int x = 100, int y = 100) {
    // The half-block offset puts the player at the middle of the cell, which matters for the reach
    // of 12 blocks that placements are held to.
    Player& player = harness_->add_player(name, TEAM1);
    player.x = x + 0.5;
    player.y = y + 0.5;
    player.z = ground_z - 2.0;
    player.loadout = {UGC_TOOL, PAINTBRUSH_TOOL};
    // Placing needs this tool in hand; with the paintbrush selected the same packet is ignored.
    player.tool = UGC_TOOL;
    player.tool_is_raw = true;
    return player;
  }

  void give_info(Player& player) {
    InitialInfoContent info;
    // Ownership of the editor is settled in this call and not when the player is added, so the
    // order of give_info calls decides who becomes host.
    mode().configure_initial_info_for(harness_->connection_of(player), info);
    EXPECT_EQ(info.map_is_ugc, 2);
  }

  template <class Record>
  void send(Player& player, int id, const Record& record) {
    // The record goes straight to the registered handler and skips decoding. The handler takes it
    // out of a std::any, so it must have exactly the type registered for that id.
    const RegisteredHandler* handler = handler_registry().find(id);
    ASSERT_NE(handler, nullptr);
    handler->handle(*harness_->server, player, std::any(record));
  }

  void place(Player& player, int x, int y, int z, int item, bool placing = true) {
    // Packet 97 serves for both placing and removing; the placing field tells them apart.
    protocol::RuntimePlaceEntity packet = protocol::empty_place_entity(97);
    packet.x = x;
    packet.y = y;
    packet.z = z;
    packet.ugc_item_id = item;
    packet.placing = placing ? 1 : 0;
    send(player, 97, packet);
  }

  std::vector<RecordedPacket> packets(const Player& player, int id) const { return harness_->packets(player, id); }

  // Members are built in this order and destroyed in reverse. The scratch folder, the project and
  // the mode registration therefore exist before the harness and outlive it.
  test::TempRoot scratch_;
  fs::path files_ = scratch_ / "project";
  std::shared_ptr<UGCProject> project_ = empty_project();
  UgcRegistration registration_;
  std::unique_ptr<ModeHarness> harness_;
};

TEST_F(UgcModeTest, FirstToReceiveInitialInfoOwnsTheEditor) {
  Player& first = builder("first");
  Player& second = builder("second");
  give_info(first);
  give_info(second);
  EXPECT_TRUE(mode().is_host(first));
  EXPECT_FALSE(mode().is_host(second));

  // The place falls vacant here. It goes to the next connection that receives its initial info,
  // and the second player has already had its own.
  harness_->disconnect(first);
  EXPECT_FALSE(mode().is_host(second));  // already in game: no inheritance
  Player& third = builder("third");
  give_info(third);
  EXPECT_TRUE(mode().is_host(third));
  EXPECT_FALSE(mode().is_host(second));
}

TEST_F(UgcModeTest, AConfiguredOwnerAccountOwnsTheEditorOnEveryReconnection) {
  harness_->server->config.ugc_owner_legacy_id = "76561";
  // With an account configured, being first is not enough. This player receives the info first and
  // even bears the id as a name, yet does not become host.
  Player& typed = builder("76561");  // a typed name is no account
  Player& other = builder("other");
  other.account_legacy_id = "111";
  give_info(typed);
  give_info(other);
  EXPECT_FALSE(mode().is_host(typed));
  EXPECT_FALSE(mode().is_host(other));
  Player& owner = builder("owner");
  owner.account_legacy_id = "76561";
  give_info(owner);
  EXPECT_TRUE(mode().is_host(owner));
  harness_->disconnect(owner);
  Player& again = builder("owner");
  // A reconnection is a new player object, so the account id has to be set again before give_info
  // for the match to work.
  again.account_legacy_id = "76561";
  give_info(again);
  EXPECT_TRUE(mode().is_host(again));
  EXPECT_FALSE(mode().is_host(other));
}

TEST_F(UgcModeTest, InitialInfoEnablesTheEditorTools) {
  InitialInfoContent info;
  mode().configure_initial_info(info);
  std::vector<int> enabled;
  // The info lists only what is disabled, so the enabled tools are found as the ids from 0 to 64
  // that are absent from that list.
  for (int tool = 0; tool <= 64; ++tool) {
    if (std::find(info.disabled_tools.begin(), info.disabled_tools.end(), tool) == info.disabled_tools.end()) {
      enabled.push_back(tool);
    }
  }
  EXPECT_EQ(enabled, (std::vector<int>{5, 22, 25, 26, 30, 41, 42, 43, 45, 47, 48}));
  EXPECT_EQ(info.disabled_classes.size(), 17u);
  EXPECT_EQ(info.map_is_ugc, 2);
  EXPECT_EQ(info.ugc_mode, 6);
  // The map name sent to clients is the baseplate, here "grassland", and not the project's title.
  EXPECT_EQ(info.map_name, project_->baseplate);
}

TEST_F(UgcModeTest, JoinersGetTheSourceMapStream) {
  Player& player = builder("joiner");
  harness_->clear_packets();
  mode().send_pre_validation_map_data(harness_->connection_of(player));
  const auto all = harness_->packets(player);
  // The shortest valid stream is an opening packet, one chunk and a closing packet.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front().id, 54);
  EXPECT_EQ(all.back().id, 58);
  std::vector<std::uint8_t> compressed;
  int last = 0;
  // The first and last packets are skipped. The chunks between them are pieces of one zlib stream
  // and only inflate when joined in the order they were sent.
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    ASSERT_EQ(all[i].id, 56);
    const auto chunk = all[i].as<protocol::MapDataChunk>();
    EXPECT_GE(chunk.percent_complete, last);
    last = chunk.percent_complete;
    compressed.insert(compressed.end(), chunk.data.begin(), chunk.data.end());
  }
  EXPECT_EQ(last, 100);
  const auto& raw = *harness_->server->world_manager->map_raw_bytes;
  std::vector<std::uint8_t> inflated(raw.size());
  // uncompress reads size as the room available and writes back the length produced. A stream that
  // inflates to more than the map fails with an error, and a shorter one fails the size check.
  uLongf size = static_cast<uLongf>(inflated.size());
  ASSERT_EQ(uncompress(inflated.data(), &size, compressed.data(), static_cast<uLong>(compressed.size())), Z_OK);
  EXPECT_EQ(size, raw.size());
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), inflated.begin()));
}

TEST_F(UgcModeTest, ObjectBatchesHoldAtMost512) {
  Player& player = builder("viewer");
  harness_->clear_packets();
  mode().send_initial_batch(harness_->connection_of(player));
  auto batches = packets(player, 98);
  // An empty project still sends one batch, with no items in it.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].as<protocol::InitialUGCBatch>().items.empty());

  // 1025 is two full batches of 512 and one object over. The coordinates give each object its own
  // cell: the last one, number 1024, sits at (0, 2).
  for (int i = 0; i < 1025; ++i) project_->place_placement(i % 512, i / 512, 10, 0);
  harness_->clear_packets();
  mode().reveal_to(harness_->connection_of(player));
  batches = packets(player, 98);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].as<protocol::InitialUGCBatch>().items.size(), 512u);
  EXPECT_EQ(batches[1].as<protocol::InitialUGCBatch>().items.size(), 512u);
  EXPECT_EQ(batches[2].as<protocol::InitialUGCBatch>().items.size(), 1u);
  EXPECT_EQ(packets(player, 68).size(), 1u);
}

// A large project's markers reach a viewer over several ticks, each once and
// in marker order, after its object batches and objectives; refresh requests
// are answered once a second per connection.
TEST_F(UgcModeTest, MarkersRevealOverTicksAndRefreshesAreAnsweredOnceASecond) {
  constexpr int OBJECTS = 1000;
  // The objects fill two rows of 500 distinct cells, at y 10 and y 11, so none replaces another.
  for (int i = 0; i < OBJECTS; ++i)
    project_->place_placement(i % 500, 10 + i / 500, ground_z - 1, i % UGC_ITEM_COUNT);
  // The objects were added to the project behind the mode's back. Restarting makes the mode read
  // them and create one marker for each.
  start();
  std::vector<int> marker_order;
  // The order of this container is the order in which markers must reach a viewer, so it is noted
  // before anything is removed.
  for (const auto& [placement, id] : mode().markers()) marker_order.push_back(id);
  ASSERT_EQ(marker_order.size(), static_cast<std::size_t>(OBJECTS));

  Player& owner = builder("owner", 100, 10);
  give_info(owner);
  Player& viewer = builder("viewer");
  harness_->clear_packets();
  const auto markers_sent = [&] {
    std::vector<int> ids;
    for (const RecordedPacket& packet : packets(viewer, protocol::CreateEntity::ID))
      ids.push_back(packet.as<protocol::CreateEntity>().set_entity.entity_id);
    return ids;
  };
  mode().reveal_to(harness_->connection_of(viewer));
  const auto& sent = harness_->link_of(viewer).packets;
  const auto first_marker = std::find_if(sent.begin(), sent.end(), [](const RecordedPacket& packet) {
    return packet.id == protocol::CreateEntity::ID;
  });
  ASSERT_NE(first_marker, sent.end());
  // 1000 objects make two batches, 512 and 488. Both, and the single objectives packet, must come
  // before the first marker.
  EXPECT_EQ(std::count_if(sent.begin(), first_marker, [](const RecordedPacket& p) { return p.id == 98; }), 2);
  EXPECT_EQ(std::count_if(sent.begin(), first_marker, [](const RecordedPacket& p) { return p.id == 68; }), 1);
  EXPECT_EQ(markers_sent().size(), UGCMode::MARKER_REVEAL_BATCH);

  // A marker not yet revealed that is removed meanwhile never comes.
  const auto& [last_placement, last_id] = *mode().markers().rbegin();
  // Both values are copied because the removal below erases the map entry that last_placement and
  // last_id refer to.
  const UGCPlacement removed = last_placement;
  const int removed_id = last_id;
  // The owner is moved next to the object, since a removal has to be made within reach as well.
  owner.x = removed.x + 0.5;
  owner.y = removed.y + 0.5;
  place(owner, removed.x, removed.y, removed.z, removed.item_id, false);
  ASSERT_FALSE(mode().markers().contains(removed));

  // Eight ticks are enough for the rest of the markers. Afterwards nothing may be pending, and the
  // ids must match the original order without the removed last one.
  harness_->tick(8);
  EXPECT_EQ(mode().pending_marker_reveals(), 0u);
  std::vector<int> expected(marker_order.begin(), marker_order.end() - 1);
  ASSERT_EQ(marker_order.back(), removed_id);
  EXPECT_EQ(markers_sent(), expected);

  // Ten refresh requests in one second: one answer, which resends no known marker.
  harness_->clear_packets();
  for (int i = 0; i < 10; ++i) send(viewer, 99, protocol::RequestUGCEntities{});
  harness_->tick(8);
  // The remaining 999 objects still take two batches, so two packets mean that one of the ten
  // requests was answered.
  EXPECT_EQ(packets(viewer, 98).size(), 2u);
  EXPECT_EQ(packets(viewer, 68).size(), 1u);
  EXPECT_TRUE(markers_sent().empty());
  harness_->run_for(1.0);
  send(viewer, 99, protocol::RequestUGCEntities{});
  // Packets have not been cleared since the first answer, so four is its two batches plus two from
  // the new one.
  EXPECT_EQ(packets(viewer, 98).size(), 4u);

  // A viewer that leaves mid-reveal is forgotten.
  Player& late = builder("late");
  mode().reveal_to(harness_->connection_of(late));
  // This viewer is still owed markers. Disconnecting and running one tick has to clear the entry.
  EXPECT_EQ(mode().pending_marker_reveals(), 1u);
  harness_->disconnect(late);
  harness_->tick();
  EXPECT_EQ(mode().pending_marker_reveals(), 0u);
}

// Every placement fails alike once the registry has no free id: the log
// says so once a while, with the count, not once per object.
TEST_F(UgcModeTest, AFullEntityRegistryIsReportedNowAndThen) {
  Player& owner = builder("owner");
  give_info(owner);
  EntityRegistry& registry = *harness_->server->entity_registry;
  try {
    // The loop ends only by the exception, which marks the point where no entity id is left.
    for (;;) registry.place(AMMO_CRATE, 1.5, 1.5, 1.5);
  } catch (const EntityIdExhausted&) {
  }
  test::LogCapture logs;
  for (int x = 96; x < 104; ++x) place(owner, x, 101, ground_z - 1, 16);
  // The objects are stored in the project even though none of them could get a marker.
  ASSERT_EQ(project_->placements.size(), 8u);
  EXPECT_TRUE(mode().markers().empty());
  EXPECT_EQ(logs.count("UGC marker entity id space exhausted"), 1u);
  harness_->clock.advance(5.0);
  // The ninth failure comes after the quiet period. Of the first eight, one was logged and seven
  // were held back, which is the count the line reports.
  place(owner, 96, 102, ground_z - 1, 16);
  EXPECT_TRUE(logs.contains("UGC marker entity id space exhausted (7 similar line(s) suppressed)"));
}

TEST_F(UgcModeTest, PlacementsAreCheckedAndEchoed) {
  Player& owner = builder("owner");
  Player& guest = builder("guest", 102, 100);
  give_info(owner);
  give_info(guest);
  const int z = ground_z - 1;  // free cell on the ground
  harness_->clear_packets();

  place(guest, 100, 101, z, 0);  // not the owner
  owner.tool = PAINTBRUSH_TOOL;
  place(owner, 100, 101, z, 0);  // another tool
  owner.tool = UGC_TOOL;
  place(owner, 100, 113, z, 0);  // more than 12 blocks away
  place(owner, 100, 101, z - 1, 0);  // air below
  // Level 239 is the deepest, so the cell that would have to support the object is at 240.
  place(owner, 100, 101, 239, 0);  // the cell below lies outside the map
  EXPECT_TRUE(packets(guest, 97).empty());
  EXPECT_TRUE(project_->placements.empty());

  place(owner, 100, 101, z, 16);
  place(owner, 100, 101, z, 16);  // the same item twice
  // The guest's packets are examined because an accepted change is echoed to the other editors.
  // Placing the same item in the same cell again changes nothing and sends nothing.
  const auto echoes = packets(guest, 97);
  ASSERT_EQ(echoes.size(), 1u);
  // The packet body is decoded again from its bytes, so the check covers what a client would read
  // and not only the record the mode built.
  const auto echo = protocol::decode_place_entity_payload(97, echoes[0].body());
  EXPECT_EQ(echo.x, 100);
  EXPECT_EQ(echo.z, z);
  EXPECT_EQ(echo.ugc_item_id, 16);
  EXPECT_EQ(echo.placing, 1);
  EXPECT_EQ(mode().markers().size(), 1u);
  EXPECT_TRUE(mode().metadata_dirty());

  // A removal clicked one block above answers with the object's own cell.
  harness_->clear_packets();
  // The request names z - 1, the cell above the object. The echo must carry z instead, or clients
  // would look for the object in the wrong cell.
  place(owner, 100, 101, z - 1, 16, false);
  const auto removals = packets(guest, 97);
  ASSERT_EQ(removals.size(), 1u);
  const auto removal = protocol::decode_place_entity_payload(97, removals[0].body());
  EXPECT_EQ(removal.z, z);
  EXPECT_EQ(removal.placing, 0);
  EXPECT_TRUE(mode().markers().empty());
  EXPECT_FALSE(packets(guest, 68).empty());
}

TEST_F(UgcModeTest, SettingsAreOwnerOnlyAndValidated) {
  Player& owner = builder("owner");
  Player& guest = builder("guest");
  give_info(owner);
  give_info(guest);
  harness_->clear_packets();

  protocol::SetUGCEditMode mode_packet;
  mode_packet.mode = 11;
  send(owner, 12, mode_packet);
  EXPECT_TRUE(packets(guest, 12).empty());
  mode_packet.mode = 8;
  send(guest, 12, mode_packet);
  // Both earlier packets were refused, one for its mode number and one for its sender, so the
  // project still has its default.
  EXPECT_EQ(project_->target_mode, "tdm");
  send(owner, 12, mode_packet);
  EXPECT_EQ(project_->target_mode, "ctf");
  // Unlike placements and colours, a mode change goes back to its sender too. Each player gets one
  // mode packet and one set of objectives.
  for (Player* p : {&owner, &guest}) {
    ASSERT_EQ(packets(*p, 12).size(), 1u);
    EXPECT_EQ(packets(*p, 12)[0].as<protocol::SetUGCEditMode>().mode, 8);
    ASSERT_EQ(packets(*p, 68).size(), 1u);
    EXPECT_EQ(packets(*p, 68)[0].as<protocol::UGCObjectives>().mode, 8);
  }

  // 33 colours are refused for their number alone, as every value in them is valid. Cut down to
  // four, the palette is then refused for a single component of 256 and accepted once that is 255.
  std::vector<std::vector<long long>> palette(33, {1, 2, 3, 4});
  EXPECT_FALSE(mode().set_ground_colors(owner, palette));
  palette.resize(4);
  palette[3] = {1, 2, 256, 4};
  EXPECT_FALSE(mode().set_ground_colors(owner, palette));
  palette[3] = {1, 2, 255, 4};
  EXPECT_TRUE(mode().set_ground_colors(owner, palette));
  EXPECT_EQ(project_->ground_colors.size(), 4u);

  // A skybox must be a bare file name ending in .txt: this one has a folder in it and the next has
  // the wrong extension.
  EXPECT_FALSE(mode().set_skybox(owner, "skies/blue.txt"));
  EXPECT_FALSE(mode().set_skybox(owner, "blue.png"));
  EXPECT_FALSE(mode().set_skybox(guest, "blue.txt"));
  EXPECT_TRUE(mode().set_skybox(owner, "blue.txt"));
  EXPECT_EQ(project_->skybox_name, "blue.txt");

  // Blanks at the ends are trimmed, while a line break inside a title has it refused and not
  // repaired.
  EXPECT_TRUE(mode().set_title(owner, "  New title "));
  EXPECT_EQ(project_->title, "New title");
  EXPECT_FALSE(mode().set_title(owner, "bad\nline"));
  EXPECT_FALSE(mode().set_title(guest, "guest title"));
}

TEST_F(UgcModeTest, PreviewUploadsAndRequests) {
  Player& owner = builder("owner");
  Player& guest = builder("guest");
  give_info(owner);
  give_info(guest);
  // The eight-byte PNG signature followed by three arbitrary bytes. That this is accepted shows
  // that the signature is checked and the image is not decoded.
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
  // One byte more than 8 MiB (8388608). The signature is copied in below, so the size is the only
  // reason for refusal.
  std::vector<std::uint8_t> huge(8388609, 0);
  std::copy(png.begin(), png.begin() + 8, huge.begin());
  EXPECT_FALSE(mode().receive_preview(owner, huge));
  EXPECT_FALSE(mode().receive_preview(owner, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(mode().receive_preview(guest, png));
  harness_->clear_packets();

  ASSERT_TRUE(mode().receive_preview(owner, png));
  std::vector<std::uint8_t> second = png;
  second.push_back(9);
  EXPECT_FALSE(mode().receive_preview(owner, second));  // the first is still being written
  EXPECT_EQ(packets(guest, 102).size(), 1u);
  EXPECT_TRUE(packets(owner, 102).empty());
  // The file is written in the background, so the test has to wait here before it reads the file.
  ASSERT_TRUE(mode().finish_background_work(30));
  EXPECT_EQ(test::read_file(files_ / "proj.png"), std::string(png.begin(), png.end()));
  EXPECT_TRUE(project_->use_overhead_image);

  // Served from memory, once per second per player.
  fs::remove(files_ / "proj.png");
  harness_->clear_packets();
  protocol::UGCMessage request;
  request.message_id = UGC_REQUEST_MAPINFO;
  send(guest, 100, request);
  send(guest, 100, request);
  ASSERT_EQ(packets(guest, 102).size(), 1u);
  EXPECT_EQ(packets(guest, 102)[0].as<protocol::UGCMapInfo>().png_data, png);
  // Once a second has passed, the next request is answered again, which makes two answers in all
  // for three requests.
  harness_->run_for(1.0);
  send(guest, 100, request);
  EXPECT_EQ(packets(guest, 102).size(), 2u);
}

TEST_F(UgcModeTest, SavesCoalesceAndAcknowledge) {
  Player& owner = builder("owner");
  Player& guest = builder("guest");
  give_info(owner);
  give_info(guest);
  protocol::UGCMessage save;
  save.message_id = UGC_CONVERT_TO_GAME;
  send(guest, 100, save);
  EXPECT_TRUE(harness_->announcements(guest).empty());
  EXPECT_FALSE(mode().request_save(guest));

  harness_->clear_packets();
  send(owner, 100, save);  // the first pass starts at once
  send(owner, 100, save);  // waits for a pass that starts after it
  // Only the first pass is finished here. The second request came after that pass had begun and
  // may ask for newer changes, so it has not been acknowledged yet.
  ASSERT_TRUE(mode().finish_background_work(30));
  auto acks = harness_->announcements(owner);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].first, "UGC_MAP_SAVE_SUCCESSFULLY");
  // The waiting request is taken up by a tick, which starts the second pass.
  harness_->tick();
  ASSERT_TRUE(mode().finish_background_work(30));
  acks = harness_->announcements(owner);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].first, "UGC_MAP_SAVE_SUCCESSFULLY");
  // With no request left, further ticks start no third pass and send no further acknowledgement.
  harness_->tick(3);
  ASSERT_TRUE(mode().finish_background_work(30));
  EXPECT_EQ(harness_->announcements(owner).size(), 2u);
  EXPECT_TRUE(fs::exists(files_ / "proj.vxl"));
  EXPECT_EQ(UGCProject::load(files_ / "proj.ugc").title, "Editor Test");
}

TEST_F(UgcModeTest, CheckpointsAndTheFinalWrite) {
  Player& owner = builder("owner");
  give_info(owner);
  mode().set_title(owner, "Checkpointed");
  // The title change only marks the metadata as dirty; the tick starts the checkpoint that writes
  // it.
  harness_->tick();
  ASSERT_TRUE(mode().finish_background_work(30));
  EXPECT_EQ(UGCProject::load(files_ / "proj.ugc").title, "Checkpointed");
  EXPECT_FALSE(mode().metadata_dirty());

  // Within the second the next change waits; the end writes everything.
  mode().set_title(owner, "Final");
  harness_->tick();
  ASSERT_TRUE(mode().finish_background_work(30));
  EXPECT_EQ(UGCProject::load(files_ / "proj.ugc").title, "Checkpointed");
  // Checkpoints write the sidecar alone. The map file appears with a save or with the final write.
  EXPECT_FALSE(fs::exists(files_ / "proj.vxl"));
  // The final write is complete when this returns, so both files can be read at once, without
  // waiting for background work.
  mode().deactivate();
  EXPECT_EQ(UGCProject::load(files_ / "proj.ugc").title, "Final");
  EXPECT_TRUE(fs::exists(files_ / "proj.vxl"));
  for (const auto& entry : fs::directory_iterator(files_)) EXPECT_NE(entry.path().extension(), ".tmp");
}

// A checkpoint that cannot be written (a pipe where the sidecar goes) is
// tried again every second: its failure is said once per cause, and again
// after a checkpoint that went through.
TEST_F(UgcModeTest, AFailedCheckpointIsSaidOncePerCause) {
  Player& owner = builder("owner");
  give_info(owner);
  fs::create_directories(files_);
  // A pipe at the sidecar's path makes each checkpoint fail in the same way until it is removed.
  ASSERT_EQ(::mkfifo((files_ / "proj.ugc").c_str(), 0600), 0);
  test::LogCapture capture;
  const auto checkpoint = [&](const std::string& title) {
    mode().set_title(owner, title);
    // The interval between checkpoints has to pass first, or the tick would not start another one.
    harness_->stall(UGCMode::CHECKPOINT_SECONDS);
    harness_->tick();
    ASSERT_TRUE(mode().finish_background_work(30));
  };
  for (int i = 0; i < 4; ++i) checkpoint("Title " + std::to_string(i));
  // A failed checkpoint leaves the metadata dirty, which is why it is tried again.
  EXPECT_TRUE(mode().metadata_dirty());
  const std::string said = "UGC metadata checkpoint failed: cannot write " + (files_ / "proj.ugc").string() +
                           ": " + (files_ / "proj.ugc").string() + " is a pipe, not a regular file";
  EXPECT_EQ(capture.count(said), 1U) << testing::PrintToString(capture.messages());
  fs::remove(files_ / "proj.ugc");
  checkpoint("Written");
  EXPECT_EQ(UGCProject::load(files_ / "proj.ugc").title, "Written");
  fs::remove(files_ / "proj.ugc");
  ASSERT_EQ(::mkfifo((files_ / "proj.ugc").c_str(), 0600), 0);
  checkpoint("Again");
  EXPECT_EQ(capture.count(said), 2U) << testing::PrintToString(capture.messages());
  // Counting the shorter text as well shows that no failure was logged in other words besides the
  // two expected lines.
  EXPECT_EQ(capture.count("UGC metadata checkpoint failed"), 2U);
  fs::remove(files_ / "proj.ugc");
}

// A device that stopped answering (the checkpoint's write held until the
// test lets it go) holds the editor's end no longer than its bound. The end
// says what it did not write, and starts no last write beside the held one,
// which could land after it and undo it.
TEST_F(UgcModeTest, AHeldCheckpointHoldsTheEndNoLongerThanItsBound) {
  Player& owner = builder("owner");
  give_info(owner);
  fs::create_directories(files_);
  std::promise<void> answer;
  // A shared future can be copied, which the write function needs, since the lambda holding it may
  // be copied and an ordinary future can only be moved.
  std::shared_future<void> answered = answer.get_future().share();
  mode().file_write = [answered](const fs::path& path, std::string_view text) {
    answered.wait();
    write_file_atomically(path, text);
  };
  test::LogCapture capture;
  mode().set_title(owner, "Held");
  harness_->tick();  // the checkpoint starts, and its write is held
  // The end runs on a thread of its own, so the test can measure it and still release the held
  // write if the end never returns by itself.
  std::future<void> ending = std::async(std::launch::async, [&] { mode().deactivate(); });
  const bool ended = ending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The write is released before anything is asserted. Otherwise an end that did wait for it would
  // block the test for good on the next line.
  answer.set_value();
  ending.wait();
  EXPECT_TRUE(ended) << "the end waited for the held checkpoint";
  EXPECT_EQ(capture.count("proj.ugc unwritten: their device has taken nothing for"), 1U);
  EXPECT_FALSE(fs::exists(files_ / "proj.vxl")) << "the last write ran beside the held one";
}

// An editor's ground colours keep their alpha from the packet's bytes through
// the relay to the other editors, the checkpoint and the sidecar.
TEST_F(UgcModeTest, GroundColoursKeepTheirAlphaThroughTheCheckpoint) {
  Player& owner = builder("owner");
  Player& guest = builder("guest");
  give_info(owner);
  give_info(guest);
  harness_->clear_packets();
  // The body starts with the number of colours, 2, followed by four bytes for each; the last of
  // each four is the alpha. The packet id is not part of it.
  const std::vector<std::uint8_t> body = {2, 1, 2, 3, 4, 5, 6, 7, 200};
  const RegisteredHandler* handler = handler_registry().find(protocol::SetGroundColors::ID);
  ASSERT_NE(handler, nullptr);
  // The handler's own decode is used here in place of send, so the path from the raw bytes is
  // tested too.
  handler->handle(*harness_->server, owner, handler->decode(body));

  const std::vector<UGCColor> expected = {{1, 2, 3, 4}, {5, 6, 7, 200}};
  EXPECT_EQ(project_->ground_colors, expected);
  const auto relayed = packets(guest, protocol::SetGroundColors::ID);
  ASSERT_EQ(relayed.size(), 1U);
  // The relayed packet is the id, 118, followed by the same body, with the alphas 4 and 200
  // unchanged.
  EXPECT_EQ(relayed[0].data, (std::vector<std::uint8_t>{118, 2, 1, 2, 3, 4, 5, 6, 7, 200}));
  EXPECT_TRUE(packets(owner, protocol::SetGroundColors::ID).empty());

  harness_->tick();
  ASSERT_TRUE(mode().finish_background_work(30));
  EXPECT_EQ(UGCProject::load(files_ / "proj.ugc").ground_colors, expected);
  InitialInfoContent info;
  mode().configure_initial_info(info);
  // A later joiner gets the same colours, alpha included, from the initial info.
  EXPECT_EQ(info.ground_colors, (std::vector<GroundColor>{{1, 2, 3, 4}, {5, 6, 7, 200}}));
}

TEST_F(UgcModeTest, PaintCuesAreRateLimitedPerPlayer) {
  Player& a = builder("a");
  Player& b = builder("b");
  harness_->clear_packets();
  EXPECT_TRUE(mode().on_single_paint(a, 1, 2, 3));
  harness_->clock.advance(0.05);
  EXPECT_FALSE(mode().on_single_paint(a, 1, 2, 3));
  // The limit is kept for each player, so the second player is not held back by the first one's
  // cue.
  EXPECT_TRUE(mode().on_single_paint(b, 1, 2, 3));
  harness_->clock.advance(0.06);
  // This is 0.11 seconds after the first player's accepted cue; the attempt at 0.05 seconds was
  // too early.
  EXPECT_TRUE(mode().on_single_paint(a, 1, 2, 3));
}

TEST_F(UgcModeTest, CapacityGatesBuildsOnlyWithAModel) {
  ASSERT_TRUE(mode().capacity.has_value());
  EXPECT_FALSE(ugc_capacity_full(*harness_->server));
  const long long before = mode().capacity->solid_count();
  std::vector<WorldManager::CellChange> batch = {{10, 10, 5, true, 0}};
  // The cell lies in open air above the ground, so publishing it as solid must raise the count by
  // one. The model follows the world's published changes and is not told directly.
  harness_->server->world_manager->publish_mutations(batch);
  EXPECT_EQ(mode().capacity->solid_count(), before + 1);

  // A project map the capacity parser refuses leaves the editor without a limit.
  test::TempRoot other;
  harness_.reset();
  ModeHarness::Options options;
  options.mode = "ugc";
  options.map = std::nullopt;
  options.configure = [this](ServerConfig& config) {
    config.ugc_runtime = true;
    config.ugc_project = project_;
  };
  harness_ = std::make_unique<ModeHarness>(options);
  // Two complete columns of eight bytes each. The parser can read them but refuses a map of two
  // columns, as the capacity tests show.
  harness_->server->world_manager->map_raw_bytes = std::make_shared<const voxel::Bytes>(voxel::Bytes{0, 1, 1, 0, 9, 9, 9, 9, 0, 1, 1, 0, 9, 9, 9, 9});
  // Starting the mode again makes it build the model from the replaced bytes.
  mode().on_mode_start();
  EXPECT_FALSE(mode().capacity.has_value());
  // Without a model there is always room, so builds go on and are not blocked by a count that
  // cannot be known.
  EXPECT_EQ(mode().has_block_space(), true);
  EXPECT_FALSE(ugc_capacity_full(*harness_->server));
}

}  // namespace
}  // namespace tf
