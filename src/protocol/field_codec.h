/*
 * Walks a packet's declared field list with interchangeable visitors. The packet's fields() calls
 * the visitor for its fields in order, and the overload or named method it reaches picks the
 * encoding; a nested record is walked the same way through its own fields(). Reading and writing
 * share one list, so a FieldReader method must take the bytes its FieldWriter namesake puts out,
 * or the later fields shift. The macros at the end bind the visitors to a packet's read, write,
 * describe and fill_sample; write puts the id byte first, and read expects it to be gone already.
 */
#pragma once

// The four walks over a packet's field list: read, write, print and fill.
// Each packet declares its fields once, with their wire kinds (packets_*.h,
// wire_kinds.h); these visitors turn that list into bytes, back into values,
// into a log line, or into sample values. Included only by the codec's own
// .cpp files.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/byte_reader.h"
#include "protocol/byte_writer.h"
#include "protocol/conversions.h"
#include "protocol/hand_decoders.h"
#include "protocol/packet.h"

namespace tf::protocol {

using Bytes = std::vector<std::uint8_t>;

// A record travels inside a packet as its fields in order.
template <class T>
concept FieldRecord = requires {
  T::RECORD_NAME;
};

inline constexpr std::size_t ENTITY_ROW_FIXED_BYTES = 33;

// A yaw taken into -180..180 degrees.
double normalized_yaw(double degrees);

// Fills a packet's fields from bytes. It shares the caller's ByteReader, so that reader has to
// outlive it, and an exception partway through leaves the earlier fields already overwritten.
class FieldReader {
 public:
  explicit FieldReader(ByteReader& reader) : r_(reader) {}

  void operator()(const char*, std::uint8_t& v) { v = r_.read_byte(); }
  void operator()(const char*, std::int8_t& v) { v = r_.read_signed_byte(); }
  // A non-zero byte counts as true, while FieldWriter puts out 0 or 1, so a 2 from the wire is
  // written back as 1.
  void operator()(const char*, bool& v) { v = r_.read_byte() != 0; }
  void operator()(const char*, std::int16_t& v) { v = r_.read_short(); }
  void operator()(const char*, std::uint16_t& v) { v = r_.read_uint16(); }
  void operator()(const char*, std::int32_t& v) { v = r_.read_int(); }
  void operator()(const char*, float& v) { v = r_.read_float(); }
  void operator()(const char*, std::string& v) { v = r_.read_string(); }
  void operator()(const char*, Color& v) {
    v.r = r_.read_byte();
    v.g = r_.read_byte();
    v.b = r_.read_byte();
  }
  void operator()(const char*, Vec3& v) {
    v.x = r_.read_float();
    v.y = r_.read_float();
    v.z = r_.read_float();
  }
  template <FieldRecord T>
  void operator()(const char*, T& v) {
    T::fields(*this, v);
  }
  // The limit matters only when writing; on the way in it is ignored and the string is kept as
  // read.
  void text(const char* name, std::string& v, std::size_t) { (*this)(name, v); }
  void text_chars(const char* name, std::string& v, std::size_t) { (*this)(name, v); }
  void secret(const char* name, std::string& v) { (*this)(name, v); }
  void secret_blob32(const char*, Bytes& v) {
    const std::int32_t length = r_.read_int();
    // Tested before the cast, because -1 turned into std::size_t would be an enormous length.
    if (length < 0) throw DecodeError("negative length field");
    v = r_.read(static_cast<std::size_t>(length));
  }
  // Unsigned 64ths: 96 on the wire reads as 1.5, and the top value 65535 as about 1023.98.
  void u64ths(const char*, float& v) { v = static_cast<float>(r_.read_uint16()) / 64.0F; }
  // Signed 64ths reach from -512 to about 511.98; -96 reads as -1.5.
  void s64ths(const char*, float& v) { v = static_cast<float>(r_.read_short()) / 64.0F; }
  // No folding on the way in, so a yaw outside -180..180 is kept as sent. FieldWriter folds it on
  // the way out.
  void yaw64(const char* name, float& v) { s64ths(name, v); }
  void quarter8(const char*, float& v) { v = from_quarter_units(r_.read_byte()); }
  void zero16(const char*) { r_.skip(2); }
  // Entity rows: 33 bytes, then 4 per integer property (count at byte 30)
  // and 2 per float property (count at byte 31).
  void entity_rows(const char*, std::vector<Bytes>& rows) {
    rows.clear();
    const std::size_t count = r_.read_uint16();
    for (std::size_t i = 0; i < count; ++i) {
      Bytes row = r_.read(ENTITY_ROW_FIXED_BYTES);
      // The counts sit inside the fixed part, so that part has to be read first. Counts of 2 and 1
      // give 4 * 2 + 2 * 1 = 10 more bytes, a row of 43. Both counts are single bytes, which
      // limits the extra part to 1530.
      const std::size_t extra = 4U * row[30] + 2U * row[31];
      const Bytes more = r_.read(extra);
      row.insert(row.end(), more.begin(), more.end());
      rows.push_back(std::move(row));
    }
  }
  void rest(const char*, Bytes& v) { v = r_.read_rest(); }
  void blob16(const char*, Bytes& v) { v = r_.read(r_.read_uint16()); }
  // A last field older clients leave out.
  void tail(const char* name, std::int32_t& v) {
    // With fewer than 4 bytes left, v keeps the value it had before the read.
    if (r_.remaining() >= 4) (*this)(name, v);
  }
  template <class T>
  void list8(const char* name, std::vector<T>& v) {
    list(name, v, r_.read_byte());
  }
  template <class T>
  void list16(const char* name, std::vector<T>& v) {
    list(name, v, r_.read_uint16());
  }
  // Items counted by an earlier field.
  template <class T>
  void counted(const char* name, std::vector<T>& v, std::size_t count) {
    list(name, v, count);
  }
  ByteReader& reader() { return r_; }

 private:
  template <class T>
  void list(const char* name, std::vector<T>& v, std::size_t count) {
    // Without this, reading into a packet that already holds items would append to them.
    v.clear();
    // Grown item by item, so a large count in a short body fails on the
    // first missing byte instead of allocating up front.
    for (std::size_t i = 0; i < count; ++i) {
      // Value-initialised, so a field the read leaves alone, such as an absent tail, starts from
      // its default.
      T item{};
      (*this)(name, item);
      v.push_back(std::move(item));
    }
  }

  ByteReader& r_;
};

// Puts a packet's fields out as bytes, in the order FieldReader expects. Lists and blobs behind an
// 8-bit or 16-bit count are cut to what that count can express, so count and content agree; the
// surplus is dropped without an error.
class FieldWriter {
 public:
  explicit FieldWriter(ByteWriter& writer) : w_(writer) {}

  void operator()(const char*, std::uint8_t v) { w_.write_byte(v); }
  void operator()(const char*, std::int8_t v) { w_.write_signed_byte(v); }
  void operator()(const char*, bool v) { w_.write_byte(v ? 1 : 0); }
  void operator()(const char*, std::int16_t v) { w_.write_short(v); }
  void operator()(const char*, std::uint16_t v) { w_.write_uint16(v); }
  void operator()(const char*, std::int32_t v) { w_.write_int(v); }
  void operator()(const char*, float v) { w_.write_float(v); }
  void operator()(const char*, const std::string& v) { w_.write_string(v); }
  void operator()(const char*, const Color& v) {
    w_.write_byte(v.r);
    w_.write_byte(v.g);
    w_.write_byte(v.b);
  }
  void operator()(const char*, const Vec3& v) { w_.write_vector3(v.x, v.y, v.z); }
  template <FieldRecord T>
  void operator()(const char*, const T& v) {
    T::fields(*this, v);
  }
  void text(const char*, const std::string& v, std::size_t max_bytes) { w_.write_string(v, max_bytes); }
  void text_chars(const char*, const std::string& v, std::size_t max_chars) {
    w_.write_string_chars(v, max_chars);
  }
  void secret(const char* name, const std::string& v) { (*this)(name, v); }
  void secret_blob32(const char*, const Bytes& v) {
    w_.write_int(static_cast<std::int32_t>(v.size()));
    w_.write(v);
  }
  void u64ths(const char*, float v) { w_.write_uint16(to_sixty_fourths_unsigned(v)); }
  void s64ths(const char*, float v) { w_.write_short(to_sixty_fourths_signed(v)); }
  // Folding first keeps the result inside the signed 16-bit range: 540 degrees would be 34560
  // 64ths, above 32767, but it folds to -180, which is -11520.
  void yaw64(const char* name, float v) { s64ths(name, static_cast<float>(normalized_yaw(v))); }
  void quarter8(const char*, float v) { w_.write_byte(to_quarter_units(v)); }
  // Two bytes that belong to no field; FieldReader skips them without checking that they are zero.
  void zero16(const char*) { w_.write_uint16(0); }
  void entity_rows(const char*, const std::vector<Bytes>& rows) {
    const std::size_t n = std::min<std::size_t>(rows.size(), 0xFFFF);
    w_.write_uint16(static_cast<std::uint16_t>(n));
    // Rows go out as they are, with no length of their own. Bytes 30 and 31 of a row must
    // therefore agree with its size, or the reader starts the next row in the wrong place.
    for (std::size_t i = 0; i < n; ++i) w_.write(rows[i]);
  }
  // No length goes out with these bytes, so the field works only at the end of a list: nothing on
  // the wire would separate it from a later one.
  void rest(const char*, const Bytes& v) { w_.write(v); }
  void blob16(const char*, const Bytes& v) {
    const std::size_t n = std::min<std::size_t>(v.size(), 0xFFFF);
    w_.write_uint16(static_cast<std::uint16_t>(n));
    w_.write(std::span(v).first(n));
  }
  void tail(const char* name, std::int32_t v) { (*this)(name, v); }
  template <class T>
  void list8(const char* name, const std::vector<T>& v) {
    // Without the cap, 300 items would be announced by a count byte of 44. With it, 255 are
    // announced and sent, and the last 45 are dropped.
    const std::size_t n = std::min<std::size_t>(v.size(), 0xFF);
    w_.write_byte(static_cast<std::uint8_t>(n));
    items(name, v, n);
  }
  template <class T>
  void list16(const char* name, const std::vector<T>& v) {
    const std::size_t n = std::min<std::size_t>(v.size(), 0xFFFF);
    w_.write_uint16(static_cast<std::uint16_t>(n));
    items(name, v, n);
  }
  // Exactly `count` items: missing ones are written as defaults.
  template <class T>
  void counted(const char* name, const std::vector<T>& v, std::size_t count) {
    // The earlier field has told the reader how many items to expect, so that count rules here and
    // not v.size(). With a count of 4 and two items, two defaults follow; items past the count are
    // left out.
    for (std::size_t i = 0; i < count; ++i) (*this)(name, i < v.size() ? v[i] : T{});
  }
  ByteWriter& writer() { return w_; }

 private:
  template <class T>
  void items(const char* name, const std::vector<T>& v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) (*this)(name, v[i]);
  }

  ByteWriter& w_;
};

// Collects `name=value` pairs for one debug line.
class FieldPrinter {
 public:
  void operator()(const char* name, std::uint8_t v) { add(name, std::to_string(v)); }
  void operator()(const char* name, std::int8_t v) { add(name, std::to_string(v)); }
  void operator()(const char* name, bool v) { add(name, v ? "True" : "False"); }
  void operator()(const char* name, std::int16_t v) { add(name, std::to_string(v)); }
  void operator()(const char* name, std::uint16_t v) { add(name, std::to_string(v)); }
  void operator()(const char* name, std::int32_t v) { add(name, std::to_string(v)); }
  void operator()(const char* name, float v) { add(name, format_value(v)); }
  void operator()(const char* name, const std::string& v) { add(name, format_value(v)); }
  void operator()(const char* name, const Color& v) { add(name, format_value(v)); }
  void operator()(const char* name, const Vec3& v) { add(name, format_value(v)); }
  // FieldReader and FieldWriter have no overload for an optional, so such a field fits only a list
  // that serves printing and samples, as with TF_DEFINE_HAND_PACKET.
  void operator()(const char* name, const std::optional<int>& v) {
    add(name, v ? std::to_string(*v) : "None");
  }
  template <FieldRecord T>
  void operator()(const char* name, const T& v) {
    add(name, format_record(v));
  }
  void text(const char* name, const std::string& v, std::size_t) { (*this)(name, v); }
  void text_chars(const char* name, const std::string& v, std::size_t) { (*this)(name, v); }
  // Passwords and tickets: only their length ever reaches a log.
  void secret(const char* name, const std::string& v) { add(name, hidden(v.size())); }
  void secret_blob32(const char* name, const Bytes& v) { add(name, hidden(v.size())); }
  // Shows the value held in memory, before any rounding to 64ths that a write would do.
  void u64ths(const char* name, float v) { (*this)(name, v); }
  void s64ths(const char* name, float v) { (*this)(name, v); }
  void yaw64(const char* name, float v) { (*this)(name, v); }
  void quarter8(const char* name, float v) { (*this)(name, v); }
  // Padding has no value to show, so it leaves no pair in the line.
  void zero16(const char*) {}
  void entity_rows(const char* name, const std::vector<Bytes>& rows) {
    // A row as FieldReader builds it has at least 33 bytes, which is over the limit in
    // format_bytes, so even a short list shows sizes such as bytes[43] and not the content.
    add(name, rows.size() > 5 ? "list[" + std::to_string(rows.size()) + " items]" : format_rows(rows));
  }
  void rest(const char* name, const Bytes& v) { add(name, format_bytes(v)); }
  void blob16(const char* name, const Bytes& v) { add(name, format_bytes(v)); }
  void tail(const char* name, std::int32_t v) { (*this)(name, v); }
  template <class T>
  void list8(const char* name, const std::vector<T>& v) {
    add(name, format_list(v));
  }
  template <class T>
  void list16(const char* name, const std::vector<T>& v) {
    add(name, format_list(v));
  }
  template <class T>
  void counted(const char* name, const std::vector<T>& v, std::size_t) {
    add(name, format_list(v));
  }

  // The pairs in name order, joined with ", "; "(no fields)" when empty.
  std::string joined() const;

  // List items have no field name of their own, so format_list goes through these overloads and
  // not through operator(). An item type has to be accepted by one of them.
  static std::string format_value(std::uint8_t v) { return std::to_string(v); }
  static std::string format_value(std::int32_t v) { return std::to_string(v); }
  static std::string format_value(float v);
  static std::string format_value(const std::string& v);
  static std::string format_value(const Color& v);
  static std::string format_value(const Vec3& v);
  template <FieldRecord T>
  static std::string format_value(const T& v) {
    return format_record(v);
  }
  static std::string format_bytes(const Bytes& v);
  static std::string format_rows(const std::vector<Bytes>& rows);

 private:
  // The name is copied into the pair, so the caller's pointer is not needed afterwards.
  void add(const char* name, std::string value) { pairs_.emplace_back(name, std::move(value)); }
  static std::string hidden(std::size_t length);

  template <FieldRecord T>
  static std::string format_record(const T& v) {
    // A separate printer keeps the record's pairs out of the outer line's sorting: fields b=2 and
    // a=1 become one value, the record name followed by (a=1, b=2). Secrets inside a record are
    // hidden too, because the same methods run.
    FieldPrinter inner;
    T::fields(inner, v);
    return std::string(T::RECORD_NAME) + "(" + inner.joined() + ")";
  }
  template <class T>
  static std::string format_list(const std::vector<T>& v) {
    // Five items are still printed in full; six become list[6 items].
    if (v.size() > 5) return "list[" + std::to_string(v.size()) + " items]";
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      out += format_value(v[i]);
    }
    return out + "]";
  }

  // Kept in the order the fields were visited; joined() sorts a copy.
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Deterministic values that survive a write and a read unchanged.
class FieldFiller {
 public:
  // The multiplication, modulo 2^32, spreads neighbouring seeds apart. The added constant keeps
  // seed 0 from starting at state 0, where next() would return 0 forever.
  explicit FieldFiller(std::uint32_t seed) : state_(seed * 2654435761U + 12345U) {}

  void operator()(const char*, std::uint8_t& v) { v = static_cast<std::uint8_t>(next()); }
  void operator()(const char*, std::int8_t& v) { v = static_cast<std::int8_t>(next()); }
  void operator()(const char*, bool& v) { v = (next() & 1U) != 0; }
  void operator()(const char*, std::int16_t& v) { v = static_cast<std::int16_t>(next()); }
  void operator()(const char*, std::uint16_t& v) { v = static_cast<std::uint16_t>(next()); }
  void operator()(const char*, std::int32_t& v) { v = static_cast<std::int32_t>(next() * 2654435761U); }
  void operator()(const char*, float& v) {
    // Gives whole sixteenths from -625 to 625. A float holds these exactly, so no rounding creeps
    // in.
    v = static_cast<float>(static_cast<int>(next() % 20001U) - 10000) / 16.0F;
  }
  // Gives s0 to s999, at most four ASCII characters, so a text limit of four or more does not cut
  // it.
  void operator()(const char*, std::string& v) { v = "s" + std::to_string(next() % 1000U); }
  void operator()(const char*, Color& v) {
    v.r = static_cast<std::uint8_t>(next());
    v.g = static_cast<std::uint8_t>(next());
    v.b = static_cast<std::uint8_t>(next());
  }
  void operator()(const char* name, Vec3& v) {
    (*this)(name, v.x);
    (*this)(name, v.y);
    (*this)(name, v.z);
  }
  void operator()(const char*, std::optional<int>& v) { v = static_cast<int>(next() % 200U); }
  template <FieldRecord T>
  void operator()(const char*, T& v) {
    T::fields(*this, v);
  }
  void text(const char* name, std::string& v, std::size_t) { (*this)(name, v); }
  void text_chars(const char* name, std::string& v, std::size_t) { (*this)(name, v); }
  void secret(const char* name, std::string& v) { (*this)(name, v); }
  void secret_blob32(const char* name, Bytes& v) { rest(name, v); }
  void rest(const char*, Bytes& v) {
    // Gives 0 to 7 bytes, so a sample can also be empty.
    v.resize(next() % 8U);
    for (auto& b : v) b = static_cast<std::uint8_t>(next());
  }
  void blob16(const char* name, Bytes& v) { rest(name, v); }
  void tail(const char* name, std::int32_t& v) { (*this)(name, v); }
  // The largest sample is 59999 64ths, which fits an unsigned 16-bit value, and dividing by 64 is
  // exact in a float.
  void u64ths(const char*, float& v) { v = static_cast<float>(next() % 60000U) / 64.0F; }
  void s64ths(const char*, float& v) {
    v = static_cast<float>(static_cast<int>(next() % 60000U) - 30000) / 64.0F;
  }
  void yaw64(const char*, float& v) {
    // 23040 is 360 * 64, so the yaw runs from -180 to 179.984375. normalized_yaw leaves that range
    // as it is, and so the sample survives FieldWriter's folding.
    v = static_cast<float>(static_cast<int>(next() % 23040U) - 11520) / 64.0F;
  }
  // Built from a wire byte, so the sample is a value that the one-byte form can express.
  void quarter8(const char*, float& v) { v = from_quarter_units(static_cast<std::uint8_t>(next())); }
  void zero16(const char*) {}
  void entity_rows(const char*, std::vector<Bytes>& rows) {
    rows.assign(next() % 3U, Bytes{});
    for (auto& row : rows) {
      row.assign(ENTITY_ROW_FIXED_BYTES, static_cast<std::uint8_t>(next()));
      // The two counts have to be set after the fill and before the resize, which works out the
      // row's length from them. With counts of 0 to 2, a row has 33 to 45 bytes, and its size
      // agrees with what FieldReader will compute.
      row[30] = static_cast<std::uint8_t>(next() % 3U);
      row[31] = static_cast<std::uint8_t>(next() % 3U);
      row.resize(row.size() + 4U * row[30] + 2U * row[31], 0x5A);
    }
  }
  template <class T>
  void list8(const char* name, std::vector<T>& v) {
    fill(name, v, next() % 4U);
  }
  template <class T>
  void list16(const char* name, std::vector<T>& v) {
    fill(name, v, next() % 4U);
  }
  template <class T>
  void counted(const char* name, std::vector<T>& v, std::size_t count) {
    // The count comes from a field filled earlier, so a length drawn here would contradict it.
    fill(name, v, count);
  }

 private:
  template <class T>
  void fill(const char* name, std::vector<T>& v, std::size_t n) {
    v.assign(n, T{});
    for (auto& item : v) (*this)(name, item);
  }
  std::uint32_t next() {
    // One xorshift step on 32 bits. From a non-zero state it never reaches zero. The sequence
    // depends on the seed alone, so adding or moving a field changes the sample values of the
    // fields after it.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  std::uint32_t state_;
};

// For the hand-laid packets: what survives the client layout (quantised
// orientations, flag bytes rebuilt from their bits, fields a layout lacks).
template <class P>
void normalize_sample(P& packet) {
  // Writes the packet and reads the result back into the same object, so the sample holds only
  // values that the layout can carry. write() puts the id byte first and read() starts behind it,
  // hence the subspan(1).
  const Bytes body = packet.generate();
  ByteReader reader(std::span<const std::uint8_t>(body).subspan(1));
  packet.read(reader);
}

// The codec operations of a packet whose bytes follow its field list.
#define TF_DEFINE_FIELD_PACKET(P)                 \
  void P::read(ByteReader& reader) {              \
    FieldReader v(reader);                        \
    fields(v, *this);                             \
  }                                               \
  void P::write(ByteWriter& writer) const {       \
    writer.write_byte(ID);                        \
    FieldWriter v(writer);                        \
    fields(v, *this);                             \
  }                                               \
  void P::describe(FieldPrinter& printer) const { \
    fields(printer, *this);                       \
  }                                               \
  void P::fill_sample(std::uint32_t seed) {       \
    FieldFiller v(seed);                          \
    fields(v, *this);                             \
  }

// The codec operations of a packet laid out by a hand decoder and its
// encoder; its field list serves the log line and the samples only.
#define TF_DEFINE_HAND_PACKET(P, RECORD, DECODE, ENCODE) \
  void P::read(ByteReader& reader) {                     \
    static_cast<RECORD&>(*this) = DECODE;                \
    reader.skip(reader.remaining());                     \
  }                                                      \
  void P::write(ByteWriter& writer) const {              \
    writer.write_byte(ID);                               \
    writer.write(ENCODE);                                \
  }                                                      \
  void P::describe(FieldPrinter& printer) const {        \
    fields(printer, *this);                              \
  }                                                      \
  void P::fill_sample(std::uint32_t seed) {              \
    FieldFiller v(seed);                                 \
    fields(v, *this);                                    \
    normalize_sample(*this);                             \
  }

}  // namespace tf::protocol
