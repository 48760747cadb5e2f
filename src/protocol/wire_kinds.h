#pragma once

// The wire kinds a packet declaration names next to each field: the C++ type
// the struct holds and the visitor call that reads, writes, prints or fills
// it. The byte grammar behind each kind is in PROTOCOL.md; the visitors are in
// field_codec.h, which only the codec's .cpp files include.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/conversions.h"
#include "protocol/packet.h"

namespace tf::protocol {

using Bytes = std::vector<std::uint8_t>;

namespace wire {

template <class T>
struct kind {
  using type = T;
  static constexpr T init() { return T{}; }
};

// Encoded by its C++ type: u8, i8, i16, u16, i32, f32, text, colour, vec3 and records.
template <class T>
struct plain : kind<T> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v(name, x);
  }
};

using u8 = plain<std::uint8_t>;
using i8 = plain<std::int8_t>;
using flag = plain<bool>;  // u8, 0 or 1
using i16 = plain<std::int16_t>;
using u16 = plain<std::uint16_t>;
using i32 = plain<std::int32_t>;
using f32 = plain<float>;
using text = plain<std::string>;  // UTF-8, NUL-terminated
using colour = plain<Color>;      // r, g, b
using vec3 = plain<Vec3>;         // three f32
template <class R>
using record = plain<R>;

// A u8 whose "none" is 255, the default.
struct u8_none : u8 {
  static constexpr std::uint8_t init() { return 255; }
};

// Text cut to `N` UTF-8 bytes on a character boundary.
template <std::size_t N>
struct text_bytes : kind<std::string> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.text(name, x, N);
  }
};

// Text cut to `N` characters.
template <std::size_t N>
struct text_chars : kind<std::string> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.text_chars(name, x, N);
  }
};

// Text whose value never reaches a log line.
struct secret : kind<std::string> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.secret(name, x);
  }
};

// i32 length, then that many bytes that never reach a log line.
struct secret_blob32 : kind<Bytes> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.secret_blob32(name, x);
  }
};

// u16 holding the value x 64.
struct q64u : kind<float> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.u64ths(name, x);
  }
};

// i16 holding the value x 64.
struct q64s : kind<float> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.s64ths(name, x);
  }
};

// i16 holding degrees x 64, taken into -180..180 first.
struct yaw64 : kind<float> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.yaw64(name, x);
  }
};

// u8 holding quarter units: 0..255 = 0.0..63.75.
struct quarter8 : kind<float> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.quarter8(name, x);
  }
};

// A u16 that is always 0; the struct holds nothing for it.
struct Zero {
  friend bool operator==(const Zero&, const Zero&) = default;
};
struct zero16 : kind<Zero> {
  template <class V, class X>
  static void visit(V& v, const char* name, X&) {
    v.zero16(name);
  }
};

// u16 count, then WorldUpdate entity rows kept as raw bytes.
struct entity_rows : kind<std::vector<Bytes>> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.entity_rows(name, x);
  }
};

// The rest of the body.
struct rest : kind<Bytes> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.rest(name, x);
  }
};

// u16 length, then the bytes: raw data that is not last.
struct blob16 : kind<Bytes> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.blob16(name, x);
  }
};

// A last i32 that older clients leave out.
struct tail_i32 : kind<std::int32_t> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.tail(name, x);
  }
};

// u8 count, then the items.
template <class K>
struct list8 : kind<std::vector<typename K::type>> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.list8(name, x);
  }
};

// u16 count, then the items.
template <class K>
struct list16 : kind<std::vector<typename K::type>> {
  template <class V, class X>
  static void visit(V& v, const char* name, X& x) {
    v.list16(name, x);
  }
};

// Items counted by an earlier field, named after the list's name.
template <class K>
struct counted : kind<std::vector<typename K::type>> {
  template <class V, class X, class C>
  static void visit(V& v, const char* name, X& x, C& count) {
    v.counted(name, x, count);
  }
};

// A field present only when an earlier selector field equals `S`.
template <int S, class K>
struct only_if : kind<typename K::type> {
  template <class V, class X, class C>
  static void visit(V& v, const char* name, X& x, C& selector) {
    if (selector == S) K::visit(v, name, x);
  }
};
template <int S>
struct when {
  using u8 = only_if<S, wire::u8>;
  using i8 = only_if<S, wire::i8>;
  using f32 = only_if<S, wire::f32>;
};

}  // namespace wire

// One data member per field, with the kind's C++ type and default.
#define TF_FIELD_MEMBER(K, NAME, ...) \
  typename ::tf::protocol::wire::K::type NAME = ::tf::protocol::wire::K::init();
// One visitor call per field; a third argument names the field it depends on.
#define TF_FIELD_VISIT(K, NAME, ...) \
  ::tf::protocol::wire::K::visit(v, #NAME, s.NAME __VA_OPT__(, s.__VA_ARGS__));

// A record type: its members, its field walk and its equality, all from one
// field list `FIELDS(F)` of `F(kind, name)` rows.
#define TF_RECORD(R, FIELDS)                                           \
  struct R {                                                           \
    static constexpr std::string_view RECORD_NAME = #R;                \
    FIELDS(TF_FIELD_MEMBER)                                            \
    template <class V, class S>                                        \
    static void fields([[maybe_unused]] V& v, [[maybe_unused]] S& s) { \
      FIELDS(TF_FIELD_VISIT)                                           \
    }                                                                  \
    friend bool operator==(const R&, const R&) = default;              \
  };

// The field list of a packet that is its id alone.
#define TF_NO_FIELDS(F)

// A packet whose bytes follow its field list: the record P##Fields and the
// packet struct P. Used through a family table (packets_*.h).
#define TF_DECLARE_FIELD_PACKET(P, ID_, DIR, FIELDS)                                       \
  struct P##Fields {                                                                       \
    FIELDS(TF_FIELD_MEMBER)                                                                \
    template <class V, class S>                                                            \
    static void fields([[maybe_unused]] V& v, [[maybe_unused]] S& s) {                     \
      FIELDS(TF_FIELD_VISIT)                                                               \
    }                                                                                      \
    friend bool operator==(const P##Fields&, const P##Fields&) = default;                  \
  };                                                                                       \
  struct P final : ::tf::protocol::PacketOf<P, P##Fields> {                                \
    static constexpr std::uint8_t ID = ID_;                                                \
    static constexpr std::string_view NAME = #P;                                           \
    static constexpr ::tf::protocol::Direction DIRECTION = ::tf::protocol::Direction::DIR; \
    TF_PACKET_DECLS()                                                                      \
  };

// A packet laid out by a hand decoder; its record is the decoder's, and its
// field list (in packets_hand.cpp) serves the log line and the samples only.
#define TF_DECLARE_HAND_PACKET(P, ID_, DIR, RECORD)                                        \
  struct P final : ::tf::protocol::PacketOf<P, RECORD> {                                   \
    static constexpr std::uint8_t ID = ID_;                                                \
    static constexpr std::string_view NAME = #P;                                           \
    static constexpr ::tf::protocol::Direction DIRECTION = ::tf::protocol::Direction::DIR; \
    P();                                                                                   \
    TF_PACKET_DECLS()                                                                      \
    template <class V, class S>                                                            \
    static void fields(V& v, S& s);                                                        \
  };

}  // namespace tf::protocol
