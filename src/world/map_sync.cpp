/*
 * Builds the compressed chunk list that brings a client's map file up to the live map, and moves
 * that work between threads. A full snapshot is walked column by column through the raw file, each
 * column coming from the overlay if it has a record there and from the shifted file if not; a
 * delta packs the overlay alone. The async function runs the build on the worker and brings the
 * result back through the gameplay poster, while MapSyncLock queues callers first come, first
 * served.
 */
#include "world/map_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/pyfmt.h"

namespace tf {

namespace {

Logger& logger() { return get_logger("server.world_manager"); }

using voxel::Bytes;
using voxel::ByteSpan;

SharedMapSyncChunks pack(ByteSpan stream) {
  return std::make_shared<const MapSyncChunks>(
      voxel::compress_and_cut(stream, MAP_SYNC_ZLIB_LEVEL, MAP_SYNC_CHUNK_SIZE));
}

// Splits the overlay into one record per column. Returns false (after its
// WARNING) when a record is cut short.
bool split_overlay(ByteSpan overlay, std::map<voxel::Column, ByteSpan>& records) {
  std::size_t p = 0;
  const std::size_t size = overlay.size();
  while (p < size) {
    if (size - p < 8) {
      logger().warning("Truncated dirty-column coordinate record");
      return false;
    }
    const std::size_t start = p;
    const auto x = voxel::read_u32le(overlay.data() + p);
    const auto y = voxel::read_u32le(overlay.data() + p + 4);
    p += 8;
    for (;;) {
      if (size - p < 4) {
        logger().warning("Truncated dirty-column span record");
        return false;
      }
      const int length = overlay[p];
      const int top_start = overlay[p + 1];
      const int top_end = overlay[p + 2];
      if (length == 0) {
        // A length of 0 marks the last span, whose size comes from its top run instead: top_start
        // 10 and top_end 12 give 3 colours, so 4 + 12 = 16 bytes. An end below the start means no
        // colours and a bare header.
        const std::size_t need = 4 + 4 * static_cast<std::size_t>(top_end >= top_start ? top_end - top_start + 1 : 0);
        if (size - p < need) {
          logger().warning("Truncated dirty-column final span");
          return false;
        }
        p += need;
        break;
      }
      if (size - p < 4 * static_cast<std::size_t>(length)) {
        logger().warning("Truncated dirty-column span payload");
        return false;
      }
      p += 4 * static_cast<std::size_t>(length);
    }
    // Coordinates travel as u32; anything past the map stays a leftover.
    const int cx = x < 0x7FFFFFFFU ? static_cast<int>(x) : 0x7FFFFFFF;
    const int cy = y < 0x7FFFFFFFU ? static_cast<int>(y) : 0x7FFFFFFF;
    // The records are views into the overlay, so its bytes must outlive the map. For a repeated
    // column emplace keeps the first record.
    records.emplace(voxel::Column{cx, cy}, overlay.subspan(start, p - start));
  }
  return true;
}

}  // namespace

std::size_t shift_file_column(ByteSpan file, std::size_t offset, int shift, Bytes* out) {
  const std::size_t size = file.size();
  std::size_t p = offset;
  for (;;) {
    // p is compared first because size - p would wrap round for an offset past the end.
    if (p > size || size - p < 4) throw MapSyncError("truncated VXL span header");
    const int length = file[p];
    const int top_start = file[p + 1];
    const int top_end = file[p + 2];
    const int air_start = file[p + 3];
    const int top = top_end >= top_start ? top_end - top_start + 1 : 0;
    const std::size_t span_bytes =
        length == 0 ? 4 + 4 * static_cast<std::size_t>(top) : 4 * static_cast<std::size_t>(length);
    // A span needs one word for its header and one for each top colour, so a top run of 3 needs a
    // length of at least 4.
    if ((length != 0 && length < 1 + top) || size - p < span_bytes) throw MapSyncError("invalid VXL span length");
    if (top_start + shift > 255 || top_end + shift > 255)
      throw MapSyncError("shifted VXL coordinate exceeds byte range");
    if (air_start != 0 && air_start + shift > 255) throw MapSyncError("shifted VXL air coordinate exceeds byte range");
    if (out != nullptr) {
      out->push_back(static_cast<std::uint8_t>(length));
      out->push_back(static_cast<std::uint8_t>(top_start + shift));
      out->push_back(static_cast<std::uint8_t>(top_end + shift));
      // An air start of 0 stays 0 and is not shifted.
      out->push_back(static_cast<std::uint8_t>(air_start == 0 ? 0 : air_start + shift));
      out->insert(out->end(), file.begin() + static_cast<std::ptrdiff_t>(p + 4),
                  file.begin() + static_cast<std::ptrdiff_t>(p + span_bytes));
    }
    p += span_bytes;
    if (length == 0) return p;
  }
}

SharedMapSyncChunks MapSyncSnapshot::build_chunks() const {
  if (cached_chunks) return cached_chunks;
  if (!full) {
    // An empty delta gives an empty list, because null would mean failure.
    if (overlay_data.empty()) return std::make_shared<const MapSyncChunks>();
    return pack(overlay_data);
  }
  if (!raw) return nullptr;

  std::map<voxel::Column, ByteSpan> overlay;
  if (!split_overlay(overlay_data, overlay)) return nullptr;

  const ByteSpan file(*raw);
  Bytes stream;
  stream.reserve(file.size() + static_cast<std::size_t>(voxel::MAP_COLUMNS) * 8 + overlay_data.size());
  std::size_t offset = 0;
  for (int y = 0; y < voxel::MAP_EDGE; ++y) {
    for (int x = 0; x < voxel::MAP_EDGE; ++x) {
      if (offset >= file.size()) {
        logger().warning("Map walker overran {} at col ({},{}) \u2014 falling back to chunker",
                         escape_control(map_name), x, y);
        return nullptr;
      }
      const auto it = overlay.find({x, y});
      if (it != overlay.end()) {
        stream.insert(stream.end(), it->second.begin(), it->second.end());
        overlay.erase(it);
        // The replaced file column is still walked, without output, since only its spans tell
        // where the next column begins.
        offset = shift_file_column(file, offset, z_shift, nullptr);
        continue;
      }
      voxel::append_u32le(stream, static_cast<std::uint32_t>(x));
      voxel::append_u32le(stream, static_cast<std::uint32_t>(y));
      offset = shift_file_column(file, offset, z_shift, &stream);
    }
  }
  // The last column must end exactly at the end of the file; leftover bytes mean the walk and the
  // file disagree.
  if (offset != file.size()) {
    logger().warning("Map walker consumed {}/{} bytes of {} \u2014 falling back to chunker", offset,
                     file.size(), escape_control(map_name));
    return nullptr;
  }
  // Used records were erased on the way, so what is left names no column of the map.
  if (!overlay.empty()) {
    std::string listed;
    int n = 0;
    for (const auto& [column, record] : overlay) {
      if (n == 8) break;
      listed += fmt::format("{}({}, {})", n == 0 ? "" : ", ", column.first, column.second);
      ++n;
    }
    logger().warning("Dirty-column overlay contained out-of-map coordinates: [{}]", listed);
    return nullptr;
  }
  return pack(stream);
}

void build_map_sync_chunks_async(std::shared_ptr<const MapSyncSnapshot> snapshot, const TaskPost& worker,
                                 const TaskPost& gameplay, std::function<void(SharedMapSyncChunks)> done) {
  // In these cases done runs on the calling thread, before this function returns.
  if (snapshot->cached_chunks || (!snapshot->full && snapshot->overlay_data.empty())) {
    done(snapshot->build_chunks());
    return;
  }
  worker([snapshot = std::move(snapshot), gameplay, done = std::move(done)]() mutable {
    SharedMapSyncChunks chunks;
    try {
      // An exception leaves chunks null, and the result is posted all the same, so done still
      // hears of the failure.
      chunks = snapshot->build_chunks();
    } catch (const std::exception& e) {
      logger().warning("Map-sync stream of {} could not be built: {}", escape_control(snapshot->map_name),
                       e.what());
    }
    gameplay([done = std::move(done), chunks = std::move(chunks)]() { done(chunks); });
  });
}

bool MapSyncLock::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void MapSyncLock::lock_async(std::function<void()> granted) {
  if (try_lock()) {
    granted();
    return;
  }
  waiters_.push_back(std::move(granted));
}

void MapSyncLock::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // locked_ stays true through the handover, so a try_lock from inside the callback fails. The
  // waiter leaves the queue before it runs, which lets it call unlock or lock_async itself.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next();  // the lock passes straight to the next waiter
}

}  // namespace tf
