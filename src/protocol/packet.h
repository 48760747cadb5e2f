#pragma once

// The base of every packet struct of the codec. A packet writes its whole
// body, id byte first, and reads the fields that follow the id byte.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/byte_reader.h"
#include "protocol/byte_writer.h"
#include "protocol/conversions.h"

namespace tf::protocol {

enum class Direction : std::uint8_t { never = 0, in = 1, out = 2, both = 3 };

inline bool client_may_send(Direction d) {
  return d == Direction::in || d == Direction::both;
}
inline bool server_may_send(Direction d) {
  return d == Direction::out || d == Direction::both;
}

struct Vec3 {
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
  friend bool operator==(const Vec3&, const Vec3&) = default;
};

class FieldPrinter;

class Packet {
 public:
  virtual ~Packet() = default;
  virtual std::uint8_t packet_id() const = 0;
  virtual std::string_view packet_name() const = 0;
  virtual Direction direction() const = 0;
  // Reads the fields after the id byte; throws NoDataLeft or DecodeError.
  virtual void read(ByteReader& reader) = 0;
  // Writes the whole body, id byte first.
  virtual void write(ByteWriter& writer) const = 0;
  virtual void describe(FieldPrinter& printer) const = 0;
  virtual std::unique_ptr<Packet> clone() const = 0;
  virtual bool equals(const Packet& other) const = 0;
  // Sets every field to a value derived from `seed` that survives a write
  // and a read unchanged: sample packets for tests, corpora and benchmarks.
  virtual void fill_sample(std::uint32_t seed) = 0;

  std::vector<std::uint8_t> generate() const;

 protected:
  Packet() = default;
  Packet(const Packet&) = default;
  Packet& operator=(const Packet&) = default;
};

// A packet struct derives from PacketOf<itself, its field record>: the
// record holds the data members and compares them.
template <class Derived, class Record>
class PacketOf : public Packet, public Record {
 public:
  using Record::Record;

  std::uint8_t packet_id() const override { return Derived::ID; }
  std::string_view packet_name() const override { return Derived::NAME; }
  Direction direction() const override { return Derived::DIRECTION; }
  std::unique_ptr<Packet> clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
  bool equals(const Packet& other) const override {
    const auto* same = dynamic_cast<const Derived*>(&other);
    return same != nullptr && static_cast<const Record&>(*same) == static_cast<const Record&>(*this);
  }
  // Reads a body given without its id byte.
  static Derived from_body(std::span<const std::uint8_t> body) {
    static_assert(std::is_final_v<Derived>);
    Derived packet;
    ByteReader reader(body);
    packet.read(reader);
    return packet;
  }

  friend bool operator==(const Derived& a, const Derived& b) {
    return static_cast<const Record&>(a) == static_cast<const Record&>(b);
  }
};

// Declares the codec operations of one packet struct; they are defined in
// packets.cpp (from the field list) or packets_hand.cpp (hand-laid packets).
#define TF_PACKET_DECLS()                                              \
  void read(::tf::protocol::ByteReader& reader) override;              \
  void write(::tf::protocol::ByteWriter& writer) const override;       \
  void describe(::tf::protocol::FieldPrinter& printer) const override; \
  void fill_sample(std::uint32_t seed) override;

}  // namespace tf::protocol
