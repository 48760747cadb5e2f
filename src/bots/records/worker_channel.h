#pragma once

// One end of the bot worker's pipe: boundary records over a local
// sequenced-packet socket, each direction a queue bounded by message count.
// A sender holds one credit per free place in the far end's queue and spends
// one per record; the receiver hands a credit back for every record it takes
// out. So neither side can be flooded, whatever the other does.
//
// Packets: the byte 'R' followed by one record of the record codec, or the
// byte 'C' followed by a u32 (little-endian) of returned credits.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "bots/records/record_codec.h"

namespace tf::bots {

// The largest packet either side accepts: a snapshot chunk with its codec
// header fits easily, and so does a frame at its bounds.
inline constexpr std::size_t WORKER_PACKET_LIMIT = 1u << 20;

class WorkerChannel {
 public:
  // Takes ownership of the socket. `send_capacity` is the far end's queue
  // size (the credits we start with), `receive_capacity` ours.
  WorkerChannel(int fd, int send_capacity, int receive_capacity);
  ~WorkerChannel();
  WorkerChannel(const WorkerChannel&) = delete;
  WorkerChannel& operator=(const WorkerChannel&) = delete;

  // A connected pair of close-on-exec sockets for a parent and its child.
  static void make_socket_pair(int ends[2]);

  int fd() const { return fd_; }
  // The peer closed its end, or broke the protocol, or the socket failed.
  bool broken() const { return broken_; }
  bool peer_closed() const { return peer_closed_; }
  int credits() const { return credits_; }
  std::size_t received() const { return inbox_.size(); }

  // Sends one encoded record without waiting: false when no credit is left,
  // the socket is full or the channel is broken.
  bool try_send(ByteView record);
  bool try_send_input(const WorkerInput& record) { return try_send(encode_worker_input(record)); }
  bool try_send_output(const WorkerOutput& record) { return try_send(encode_worker_output(record)); }
  // Waits up to `seconds` for a credit to send with.
  bool wait_for_credit(double seconds);
  // Sends one record, waiting up to `seconds` for a credit and for room in
  // the socket; false when neither came in time or the channel broke.
  bool send_within(ByteView record, double seconds);
  bool send_input_within(const WorkerInput& record, double seconds) {
    return send_within(encode_worker_input(record), seconds);
  }
  bool send_output_within(const WorkerOutput& record, double seconds) {
    return send_within(encode_worker_output(record), seconds);
  }

  // Reads every packet waiting on the socket, without waiting.
  void pump();
  // Waits up to `seconds` for a received record (pumping meanwhile).
  bool wait_for_record(double seconds);
  // The oldest received record; its credit goes back with the next flush.
  std::optional<Bytes> take();
  // Sends the credits owed for taken records; kept for later when the socket is full.
  void flush_credits();
  void close();

 private:
  bool wait_readable(double seconds);
  void handle_packet(const std::uint8_t* data, std::size_t size);

  int fd_;
  int credits_;
  int send_capacity_;
  int receive_capacity_;
  int owed_credits_ = 0;
  bool broken_ = false;
  bool peer_closed_ = false;
  std::deque<Bytes> inbox_;
  Bytes buffer_;
};

}  // namespace tf::bots
