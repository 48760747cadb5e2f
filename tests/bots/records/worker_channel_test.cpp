/*
 * Exercises the credit scheme between two WorkerChannel ends on a socket pair. A sender spends one
 * credit per record and is refused at zero; the receiver hands credits back with flush_credits
 * after take, and the sender picks them up while it waits in wait_for_credit. The second test
 * writes raw bytes into the peer's end, or closes it, to show what ends a channel.
 */
#include "bots/records/worker_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tf::bots {
namespace {

// The limits are crossed over: what one end may send is what the other accepts. With (3, 2) the
// server may have 3 records outstanding and the child 2.
struct ChannelPair {
  ChannelPair(int server_to_child, int child_to_server) {
    int ends[2];
    WorkerChannel::make_socket_pair(ends);
    server = std::make_unique<WorkerChannel>(ends[0], server_to_child, child_to_server);
    child = std::make_unique<WorkerChannel>(ends[1], child_to_server, server_to_child);
  }
  std::unique_ptr<WorkerChannel> server;
  std::unique_ptr<WorkerChannel> child;
};

PerceptionFrame channel_frame(std::int64_t id) {
  PerceptionFrame frame;
  frame.frame_id = id;
  return frame;
}

TEST(WorkerChannel, SendersSpendCreditsThatReceiversHandBack) {
  ChannelPair pair(3, 2);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(pair.server->try_send_input(channel_frame(i)));
  EXPECT_FALSE(pair.server->try_send_input(channel_frame(4)));  // the child's queue is full
  EXPECT_EQ(pair.server->credits(), 0);

  ASSERT_TRUE(pair.child->wait_for_record(1.0));
  std::optional<Bytes> first = pair.child->take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<PerceptionFrame>(decode_worker_input(*first)).frame_id, 1);
  pair.server->pump();
  EXPECT_EQ(pair.server->credits(), 0);  // not before the flush
  pair.child->flush_credits();
  EXPECT_TRUE(pair.server->wait_for_credit(1.0));
  EXPECT_EQ(pair.server->credits(), 1);
  // The one returned credit lets frame 4 through. Its refused first attempt left nothing behind,
  // as the loop below reads 2, 3 and 4 once each and then finds no record.
  EXPECT_TRUE(pair.server->try_send_input(channel_frame(4)));

  for (std::int64_t expected = 2; expected <= 4; ++expected) {
    ASSERT_TRUE(pair.child->wait_for_record(1.0));
    EXPECT_EQ(std::get<PerceptionFrame>(decode_worker_input(*pair.child->take())).frame_id, expected);
  }
  EXPECT_FALSE(pair.child->wait_for_record(0.0));

  // The other direction has its own count.
  EXPECT_TRUE(pair.child->try_send_output(WorkerHeartbeat{1}));
  EXPECT_TRUE(pair.child->try_send_output(WorkerHeartbeat{2}));
  EXPECT_FALSE(pair.child->try_send_output(WorkerHeartbeat{3}));
  // The server has taken neither heartbeat, so no credit can come back.
  EXPECT_FALSE(pair.child->wait_for_credit(0.01));
}

TEST(WorkerChannel, APeerBeyondItsCreditsOrClosedBreaksTheChannel) {
  int ends[2];
  WorkerChannel::make_socket_pair(ends);
  WorkerChannel receiver(ends[0], 1, 1);
  const std::uint8_t record[] = {'R', 1, 6, 0};
  ASSERT_EQ(::send(ends[1], record, sizeof record, 0), 4);
  ASSERT_EQ(::send(ends[1], record, sizeof record, 0), 4);  // one more than the queue holds
  receiver.pump();
  EXPECT_TRUE(receiver.broken());
  // ends[1] stays open until the end of the test, so a broken channel is seen here apart from a
  // closed peer.
  EXPECT_FALSE(receiver.peer_closed());

  int others[2];
  WorkerChannel::make_socket_pair(others);
  WorkerChannel lonely(others[0], 1, 1);
  const std::uint8_t unknown[] = {'X'};
  ASSERT_EQ(::send(others[1], unknown, 1, 0), 1);
  lonely.pump();
  EXPECT_TRUE(lonely.broken());

  int generous[2];
  WorkerChannel::make_socket_pair(generous);
  WorkerChannel sender(generous[0], 2, 2);
  // The sender still has its full 2 credits, so one more would exceed its limit.
  const std::uint8_t credit[] = {'C', 1, 0, 0, 0};  // a credit for a record never sent
  ASSERT_EQ(::send(generous[1], credit, sizeof credit, 0), 5);
  sender.pump();
  EXPECT_TRUE(sender.broken());
  ::close(generous[1]);

  int pair[2];
  WorkerChannel::make_socket_pair(pair);
  WorkerChannel orphan(pair[0], 1, 1);
  ::close(pair[1]);
  EXPECT_FALSE(orphan.wait_for_record(1.0));
  EXPECT_TRUE(orphan.peer_closed());
  EXPECT_FALSE(orphan.try_send_input(WorkerShutdown{}));
  ::close(ends[1]);
  ::close(others[1]);
}

}  // namespace
}  // namespace tf::bots
