/*
 * Converts worker records to bytes and back. Each record type has one field list, a template that
 * hands its fields in turn to a visitor: RecordWriter appends them to a buffer, RecordReader fills
 * them from a moving position, and a scratch writer measures the smallest item of a list. As one
 * list drives both directions, their layouts cannot drift apart. encode_union writes version and
 * tag, then the held record; decode_union checks both, picks the alternative with that tag, reads
 * it and requires that no byte is left. Oversized lists and texts throw std::length_error on
 * writing, bad bytes throw RecordDecodeError on reading.
 */
#include "bots/records/record_codec.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <concepts>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tf::bots {
namespace {

// One list of fields per record, in declaration order, shared by the writer,
// the reader and the size counter. R is the record, const or not.
#define TF_BOT_RECORD_FIELDS(Type)                    \
  template <class V, class R>                         \
  requires std::same_as<std::remove_const_t<R>, Type> \
  void record_fields(V& v, R& r)

// Bounds the director keeps and the decoder holds it to; everything else is
// bounded by the bytes that are left.
inline constexpr std::size_t UNBOUNDED_LIST = std::numeric_limits<std::size_t>::max();
// Held on both sides: 20 geometries pass, while 21 make the writer throw std::length_error and the
// reader RecordDecodeError.
inline constexpr std::size_t MAX_PREFAB_GEOMETRIES = 20;
// Limits the cells of one yaw, not of the whole geometry: each list in cells_by_yaw may hold up to
// 256.
inline constexpr std::size_t MAX_PREFAB_CELLS = 256;

// The bytes carry no field names or types, so the order of calls is the wire layout. Swapping two
// fields of the same type still decodes at a peer with the old order, but with the values
// exchanged, so both processes need the same lists.
TF_BOT_RECORD_FIELDS(Vector3) {
  v(r.x);
  v(r.y);
  v(r.z);
}

TF_BOT_RECORD_FIELDS(VoxelCoordinate) {
  v(r.x);
  v(r.y);
  v(r.z);
}

TF_BOT_RECORD_FIELDS(VoxelChange) {
  v(r.x);
  v(r.y);
  v(r.z);
  v(r.solid);
  v(r.color);
  v(r.health);
}

TF_BOT_RECORD_FIELDS(WorldDelta) {
  v(r.map_epoch);
  v(r.topology_version);
  // This bound refuses no count; the u32 length limits the writer, and the bytes left in the
  // message limit the reader.
  v.list(r.changed_cells, UNBOUNDED_LIST);
}

TF_BOT_RECORD_FIELDS(PrefabGeometry) {
  v(r.name);
  // No count is written for the yaws themselves. The reader loops over a default-made geometry, so
  // that must already have as many yaw entries as the one written. The cell lists of all yaws come
  // first, then the bounds of all yaws.
  for (auto& cells : r.cells_by_yaw) v.list(cells, MAX_PREFAB_CELLS);
  for (auto& bounds : r.bounds_by_yaw) {
    v(bounds.first);
    v(bounds.second);
  }
  v(r.block_count);
}

TF_BOT_RECORD_FIELDS(MapSnapshot) {
  v(r.map_epoch);
  v(r.topology_version);
  v(r.raw_vxl);
  v(r.mode_id);
  v(r.map_name);
  v.list(r.changed_cells, UNBOUNDED_LIST);
  v(r.compressed_vxl);
  v(r.raw_vxl_size);
  v(r.map_directory);
  v.list(r.prefab_geometry, MAX_PREFAB_GEOMETRIES);
}

TF_BOT_RECORD_FIELDS(MapSnapshotTransferStart) {
  v(r.format_version);
  v(r.transfer_id);
  v(r.payload_size);
  v(r.decoded_size);
  v(r.chunk_count);
  v(r.digest);
}

TF_BOT_RECORD_FIELDS(MapSnapshotTransferChunk) {
  v(r.transfer_id);
  v(r.chunk_index);
  v(r.data);
}

TF_BOT_RECORD_FIELDS(PrefabGeometryUpdate) {
  // Same field type and bound as in MapSnapshot, so geometry that fits one message also fits the
  // other.
  v.list(r.prefab_geometry, MAX_PREFAB_GEOMETRIES);
}

TF_BOT_RECORD_FIELDS(WorkerShutdown) {
  v(r.reason);
}

TF_BOT_RECORD_FIELDS(ToolCount) {
  v(r.tool);
  v(r.count);
}

TF_BOT_RECORD_FIELDS(WeaponAmmo) {
  v(r.tool);
  v(r.clip);
  v(r.reserve);
}

// Variable-length lists sit in the middle of this record, so the fields after them have no fixed
// offset; they can be reached only by reading from the start.
TF_BOT_RECORD_FIELDS(PlayerSnapshot) {
  v(r.player_id);
  v(r.generation);
  v(r.team);
  v(r.class_id);
  v(r.alive);
  v(r.spawned);
  v(r.position);
  v(r.eye);
  v(r.orientation);
  v(r.velocity);
  v(r.health);
  v(r.tool);
  v(r.blocks);
  v(r.ammo_clip);
  v(r.ammo_reserve);
  v(r.is_bot);
  v(r.weapon_tool);
  v.list(r.loadout, UNBOUNDED_LIST);
  v.list(r.prefabs, UNBOUNDED_LIST);
  v.list(r.oriented_stock, UNBOUNDED_LIST);
  v(r.carried_entity_id);
  v(r.jetpack_id);
  v(r.jetpack_fuel);
  v(r.grounded);
  v(r.wade);
  v(r.reloading);
  v(r.last_action_kind);
  v(r.last_action_accepted);
  v(r.last_action_position);
  v(r.last_action_frame);
  v(r.last_action_at);
  v(r.last_damage_at);
  v(r.last_damage_source_id);
  v(r.last_damage_source_position);
  v(r.life_id);
  v.list(r.deployable_stock, UNBOUNDED_LIST);
  v(r.last_action_request_id);
  v(r.last_action_reason);
  v(r.last_task_accepted);
  v(r.last_task_at);
  v(r.can_shoot);
  v.list(r.weapon_ammo, UNBOUNDED_LIST);
  v(r.spawn_protected);
}

TF_BOT_RECORD_FIELDS(EntitySnapshot) {
  v(r.entity_id);
  v(r.entity_type);
  v(r.team);
  v(r.owner_id);
  v(r.position);
  v(r.alive);
  v(r.kind);
  v(r.tool_id);
  v(r.velocity);
  v(r.blast_radius);
  v(r.detonate_at);
  v(r.hazardous);
  v(r.uses_remaining);
  v(r.hit_position);
  v(r.hit_radius);
}

TF_BOT_RECORD_FIELDS(ObjectiveSnapshot) {
  v(r.kind);
  v(r.team);
  v(r.position);
  v(r.carrier_id);
  v(r.state);
  v.list(r.bounds, UNBOUNDED_LIST);
  v.list(r.cells, UNBOUNDED_LIST);
  v.list(r.repair_cells, UNBOUNDED_LIST);
  v(r.progress);
  v(r.attacker);
  v(r.expires_in);
}

TF_BOT_RECORD_FIELDS(Stimulus) {
  v(r.kind);
  v(r.position);
  v(r.created_at);
  v(r.expires_at);
  v(r.source_id);
  v(r.team);
  v(r.uncertainty);
}

TF_BOT_RECORD_FIELDS(BotProfile) {
  v(r.name);
  v(r.difficulty);
  v(r.skill);
  v(r.aggression);
  v(r.caution);
  v(r.teamwork);
  v(r.creativity);
  v(r.reaction_time);
  v(r.tracking_delay);
  v(r.turn_speed);
  v(r.turn_acceleration);
  v(r.recoil_control);
  v(r.burst_discipline);
  v(r.preferred_range);
  v(r.aim_noise);
  v.list(r.class_preferences, UNBOUNDED_LIST);
}

TF_BOT_RECORD_FIELDS(PerceptionFrame) {
  v(r.frame_id);
  v(r.map_epoch);
  v(r.mode_epoch);
  v(r.topology_version);
  v(r.observer_id);
  v(r.observer_generation);
  v(r.created_at);
  v(r.mode_id);
  // A frame over one of its caps fails to encode as a whole; nothing is cut to fit.
  v.list(r.players, MAX_FRAME_PLAYERS);
  v(r.profile);
  v.list(r.entities, MAX_FRAME_ENTITIES);
  v.list(r.objectives, UNBOUNDED_LIST);
  v.list(r.stimuli, MAX_FRAME_STIMULI);
  v(r.mode_phase);
  v(r.behavior_version);
  v(r.friendly_mischief);
  v(r.local_safety_complete);
}

TF_BOT_RECORD_FIELDS(MovementIntent) {
  v(r.direction);
  v(r.jump);
  v(r.crouch);
  v(r.sneak);
  v(r.sprint);
  v(r.affordance);
  v(r.jetpack_thrust);
  v(r.travel_source);
  v(r.travel_waypoint);
  v(r.gaze_waypoint);
  v(r.walk_drop);
}

TF_BOT_RECORD_FIELDS(LookIntent) {
  v(r.target);
  v(r.visible);
  v(r.target_player_id);
  v(r.target_generation);
  v(r.aim_offset_z);
}

TF_BOT_RECORD_FIELDS(BotAction) {
  v(r.kind);
  v(r.tool_id);
  v(r.position);
  v(r.end_position);
  v(r.argument);
  v(r.face);
  v(r.yaw);
  v(r.burst);
  v(r.burst_pause);
  v(r.request_id);
}

// Nested records such as the movement and the look go through their own field lists and add no
// version or tag; those appear once per message.
TF_BOT_RECORD_FIELDS(BotIntent) {
  v(r.bot_id);
  v(r.bot_generation);
  v(r.frame_id);
  v(r.map_epoch);
  v(r.mode_epoch);
  v(r.topology_version);
  v(r.created_at);
  v(r.expires_at);
  v(r.movement);
  v(r.look);
  v(r.tool_id);
  v(r.action);
  v(r.priority);
  v(r.secondary_fire);
  v(r.zoom);
  v(r.debug_goal);
  v.list(r.debug_path, UNBOUNDED_LIST);
  v(r.debug_role);
  v(r.life_id);
  v.list(r.debug_navigation, UNBOUNDED_LIST);
}

TF_BOT_RECORD_FIELDS(WorkerHeartbeat) {
  v(r.batch_id);
  v(r.processed_frame_id);
  v(r.map_epoch);
  v(r.topology_version);
  v(r.snapshot_transfer_id);
}

#undef TF_BOT_RECORD_FIELDS

// Enumerations that travel as one byte: their position in the declaration.
template <class E>
constexpr int codec_enum_count() {
  // Zero means "not a one-byte enumeration", and the constraints on the enumeration overloads use
  // it to drop out. A type listed here must have values running from 0 to its count minus 1
  // without gaps, because the reader casts whatever byte lies below the count.
  if constexpr (std::is_same_v<E, StimulusKind>) return STIMULUS_KIND_COUNT;
  if constexpr (std::is_same_v<E, BotActionKind>) return BOT_ACTION_KIND_COUNT;
  if constexpr (std::is_same_v<E, MovementAffordance>) return MOVEMENT_AFFORDANCE_COUNT;
  return 0;
}

// Appends fields to a buffer; overload resolution on the field's type picks the encoding, so a
// change of a field's type in a record can change the wire form without any edit here.
struct RecordWriter {
  // Borrowed, so it must outlive the writer. After an exception it holds the part written so far.
  Bytes& out;

  void put_u8(std::uint8_t value) { out.push_back(value); }
  void put_u32(std::uint32_t value) {
    // Lowest byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void put_u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void put_length(std::size_t size) {
    // Checked before the cast, which would otherwise drop the high bits and write a length that
    // disagrees with the bytes after it.
    if (size > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("boundary record field is too long to encode");
    put_u32(static_cast<std::uint32_t>(size));
  }

  void operator()(const bool& value) { put_u8(value ? 1 : 0); }
  // Widened with its sign before the unsigned cast: -1 becomes eight bytes of 0xFF, and the reader
  // gets -1 back.
  void operator()(const int& value) { put_u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))); }
  void operator()(const std::int64_t& value) { put_u64(static_cast<std::uint64_t>(value)); }
  // The bits go out unchanged and unchecked, so the caller must supply a finite number, as the
  // reader refuses the others.
  void operator()(const double& value) { put_u64(std::bit_cast<std::uint64_t>(value)); }
  void operator()(const std::string& value) {
    put_length(value.size());
    out.insert(out.end(), value.begin(), value.end());
  }
  void operator()(const Bytes& value) {
    put_length(value.size());
    out.insert(out.end(), value.begin(), value.end());
  }
  // Sent as its numeric value, not its position, hence the full integer and the separate lookup in
  // the reader.
  void operator()(const BotIntentPriority& value) { (*this)(static_cast<std::int64_t>(value)); }
  template <class E>
  requires(codec_enum_count<E>() > 0) void operator()(const E& value) {
    put_u8(static_cast<std::uint8_t>(value));
  }
  void operator()(const DebugValue& value) {
    // The index of the held alternative is the kind byte, so the order of alternatives in
    // DebugValue is part of the wire form and must match the cases 0 to 5 in the reader.
    put_u8(static_cast<std::uint8_t>(value.index()));
    std::visit(
        [this](const auto& held) {
          // An empty value is the kind byte 0 alone, with no payload after it.
          if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) (*this)(held);
        },
        value);
  }
  template <class A, class B>
  void operator()(const std::pair<A, B>& value) {
    (*this)(value.first);
    (*this)(value.second);
  }
  template <class T>
  void operator()(const std::optional<T>& value) {
    // An absent value costs one byte and a present one costs that byte plus its encoding.
    put_u8(value ? 1 : 0);
    if (value) (*this)(*value);
  }
  template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_enum_v<T>) void operator()(const T& record) {
    // Each record_fields overload accepts exactly one record type, so a type without a field list
    // fails to compile here.
    record_fields(*this, record);
  }
  template <class T>
  void list(const std::vector<T>& items, std::size_t bound) {
    // The receiver would refuse it; say so where the fault is.
    if (items.size() > bound) throw std::length_error("boundary record list exceeds its bound");
    put_length(items.size());
    for (const T& item : items) (*this)(item);
  }
  template <class T>
  void list(const SharedList<T>& items, std::size_t bound) {
    list(items.items(), bound);
  }
};

// The encoded size of a default item: the least any item of its type takes,
// since defaults hold empty lists, texts and absent optionals.
template <class T>
std::size_t least_encoded_size() {
  // Measured once per type by encoding a default item, then kept. The result is used as a divisor,
  // so an item type must encode to at least one byte.
  static const std::size_t size = [] {
    Bytes scratch;
    RecordWriter writer{scratch};
    writer(T{});
    return scratch.size();
  }();
  return size;
}

// Reads fields from a borrowed view. pos never passes the end, because each read checks the bytes
// it needs before it moves on.
struct RecordReader {
  ByteView in;
  std::size_t pos = 0;

  [[noreturn]] static void fail(const std::string& what) { throw RecordDecodeError(what); }
  std::size_t remaining() const { return in.size() - pos; }
  void need(std::size_t n) const {
    // Compares with the bytes left rather than adding n to pos, so a huge n cannot wrap around and
    // pass.
    if (remaining() < n) fail("boundary record is truncated");
  }
  std::uint8_t get_u8() {
    need(1);
    return in[pos++];
  }
  std::uint32_t get_u32() {
    need(4);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[pos + i]) << (8 * i);
    pos += 4;
    return value;
  }
  std::uint64_t get_u64() {
    need(8);
    std::uint64_t value = 0;
    // Each byte is widened before the shift; shifting a plain int by 32 or more would be
    // undefined.
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[pos + i]) << (8 * i);
    pos += 8;
    return value;
  }

  void operator()(bool& value) {
    const std::uint8_t byte = get_u8();
    // Accepting other non-zero bytes as true would break the canonical form: a 2 would be encoded
    // again as 1.
    if (byte > 1) fail(fmt::format("boundary record holds an invalid switch value {}", byte));
    value = byte == 1;
  }
  void operator()(int& value) {
    const auto wide = static_cast<std::int64_t>(get_u64());
    // Checked while still 64 bits wide, since the narrowing cast would turn 4294967297 into 1 on a
    // 32-bit int.
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
      fail(fmt::format("boundary record integer {} is out of range", wide));
    value = static_cast<int>(wide);
  }
  void operator()(std::int64_t& value) { value = static_cast<std::int64_t>(get_u64()); }
  void operator()(double& value) {
    value = std::bit_cast<double>(get_u64());
    if (!std::isfinite(value)) fail("boundary record holds a non-finite number");
  }
  void operator()(std::string& value) {
    const std::uint32_t size = get_u32();
    // Must come before the assignment: it keeps the copy inside the view and stops a false length
    // from causing a large allocation.
    need(size);
    value.assign(reinterpret_cast<const char*>(in.data() + pos), size);
    pos += size;
  }
  void operator()(Bytes& value) {
    const std::uint32_t size = get_u32();
    need(size);
    value.assign(in.begin() + static_cast<std::ptrdiff_t>(pos),
                 in.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
  }
  void operator()(BotIntentPriority& value) {
    std::int64_t wide = 0;
    (*this)(wide);
    // Yields nothing for a number that is no known priority, so an unknown value ends in an error
    // and not in an invalid enumeration.
    const auto priority = bot_intent_priority_from(wide);
    if (!priority) fail(fmt::format("boundary record holds an unknown intent priority {}", wide));
    value = *priority;
  }
  template <class E>
  requires(codec_enum_count<E>() > 0) void operator()(E& value) {
    const std::uint8_t byte = get_u8();
    // With a count of 5, bytes 0 to 4 pass and 5 is refused, which keeps the cast below within the
    // declared values.
    if (byte >= codec_enum_count<E>())
      fail(fmt::format("boundary record holds an unknown enumeration value {}", byte));
    value = static_cast<E>(byte);
  }
  void operator()(DebugValue& value) {
    switch (get_u8()) {
      case 0:
        value = std::monostate{};
        return;
      case 1:
        read_into<std::int64_t>(value);
        return;
      case 2:
        read_into<double>(value);
        return;
      case 3:
        read_into<bool>(value);
        return;
      case 4:
        read_into<std::string>(value);
        return;
      case 5:
        read_into<Vector3>(value);
        return;
      default:
        fail("boundary record holds an unknown diagnostic value kind");
    }
  }
  template <class T>
  void read_into(DebugValue& value) {
    // Read as the exact alternative type, so the variant ends up with the same index that the
    // writer sent.
    T held{};
    (*this)(held);
    value = std::move(held);
  }
  template <class A, class B>
  void operator()(std::pair<A, B>& value) {
    (*this)(value.first);
    (*this)(value.second);
  }
  template <class T>
  void operator()(std::optional<T>& value) {
    bool present = false;
    (*this)(present);
    if (!present) {
      // Clears any earlier value, so the result depends on the bytes alone.
      value.reset();
      return;
    }
    T held{};
    (*this)(held);
    value = std::move(held);
  }
  template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_enum_v<T>) void operator()(T& record) {
    record_fields(*this, record);
  }
  template <class T>
  void list(std::vector<T>& items, std::size_t bound) {
    // Two limits apply to the count: the field's bound and what the rest of the message could
    // hold. With 10 bytes left and items of at least 4 bytes, 10 / 4 gives 2, so a count of 3 is
    // refused.
    const std::uint32_t count = get_u32();
    if (count > bound)
      fail(fmt::format("boundary record list of {} items exceeds its bound of {}", count, bound));
    // Checked before anything is reserved, so a forged count costs nothing.
    if (count > remaining() / least_encoded_size<T>()) fail("boundary record is truncated");
    items.clear();
    items.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      T item{};
      (*this)(item);
      items.push_back(std::move(item));
    }
  }
  template <class T>
  void list(SharedList<T>& items, std::size_t bound) {
    // Collected in a plain vector first, so the shared list is replaced only after every item has
    // decoded.
    std::vector<T> read;
    list(read, bound);
    items = SharedList<T>(std::move(read));
  }
};

// Ties the tag to the type and not to its place in the variant: PrefabGeometryUpdate is last in
// WorkerInput at index 6, yet travels as 9. Every alternative of both unions needs its line here.
template <class T>
constexpr RecordTag record_tag_of() {
  if constexpr (std::is_same_v<T, MapSnapshot>) return RecordTag::MAP_SNAPSHOT;
  if constexpr (std::is_same_v<T, MapSnapshotTransferStart>) return RecordTag::MAP_SNAPSHOT_TRANSFER_START;
  if constexpr (std::is_same_v<T, MapSnapshotTransferChunk>) return RecordTag::MAP_SNAPSHOT_TRANSFER_CHUNK;
  if constexpr (std::is_same_v<T, WorldDelta>) return RecordTag::WORLD_DELTA;
  if constexpr (std::is_same_v<T, PerceptionFrame>) return RecordTag::PERCEPTION_FRAME;
  if constexpr (std::is_same_v<T, WorkerShutdown>) return RecordTag::WORKER_SHUTDOWN;
  if constexpr (std::is_same_v<T, PrefabGeometryUpdate>) return RecordTag::PREFAB_GEOMETRY_UPDATE;
  if constexpr (std::is_same_v<T, BotIntent>) return RecordTag::BOT_INTENT;
  if constexpr (std::is_same_v<T, WorkerHeartbeat>) return RecordTag::WORKER_HEARTBEAT;
}

template <class Union>
Bytes encode_union(const Union& record) {
  Bytes out;
  RecordWriter writer{out};
  std::visit(
      [&](const auto& held) {
        writer.put_u8(RECORD_CODEC_VERSION);
        writer.put_u8(static_cast<std::uint8_t>(record_tag_of<std::decay_t<decltype(held)>>()));
        writer(held);
      },
      record);
  return out;
}

// Reads the alternative of the union whose tag matches; false when none does.
template <class Union, std::size_t I = 0>
bool decode_alternative(RecordReader& reader, std::uint8_t tag, Union& out) {
  // Ends the recursion one past the last alternative; reaching it means that the tag belongs to no
  // type in this union.
  if constexpr (I == std::variant_size_v<Union>) {
    return false;
  } else {
    using T = std::variant_alternative_t<I, Union>;
    if (tag != static_cast<std::uint8_t>(record_tag_of<T>()))
      return decode_alternative<Union, I + 1>(reader, tag, out);
    // Filled completely before it moves into out, so a decoding error leaves out as it was.
    T record{};
    reader(record);
    out = std::move(record);
    return true;
  }
}

template <class Union>
Union decode_union(ByteView bytes) {
  RecordReader reader{bytes};
  const std::uint8_t version = reader.get_u8();
  // Comes before the tag, as the meaning of everything after this byte depends on the version.
  if (version != RECORD_CODEC_VERSION)
    reader.fail(fmt::format("unsupported boundary record version {}", version));
  const std::uint8_t tag = reader.get_u8();
  Union out;
  if (!decode_alternative(reader, tag, out))
    reader.fail(fmt::format("unexpected boundary record type tag {}", tag));
  // Without this, a message with extra bytes would decode to the same record as one without them.
  if (reader.remaining() != 0) reader.fail("boundary record has trailing bytes");
  return out;
}

}  // namespace

Bytes encode_worker_input(const WorkerInput& record) {
  return encode_union(record);
}
Bytes encode_worker_output(const WorkerOutput& record) {
  return encode_union(record);
}
// Tags of worker outputs are refused here: a BotIntent, tag 7, is a known record but no
// alternative of WorkerInput.
WorkerInput decode_worker_input(ByteView bytes) {
  return decode_union<WorkerInput>(bytes);
}
WorkerOutput decode_worker_output(ByteView bytes) {
  return decode_union<WorkerOutput>(bytes);
}

}  // namespace tf::bots
