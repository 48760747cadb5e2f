#include "player/label_rings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "player/client_input_buffer.h"
#include "player/label_timelines.h"

namespace tf {
namespace {

// Labels as a client and the network produce them: mostly the next frame,
// with reordering, repeats, clock jumps back and far ahead, and labels that
// differ by whole multiples of the table sizes so they compete for one slot.
class LabelStream {
 public:
  explicit LabelStream(std::uint64_t seed) : random_(seed) {}

  long long next() {
    const std::uint64_t roll = random_() % 100;
    if (roll < 70) {
      ++newest_;
    } else if (roll < 80) {
      return newest_ - static_cast<long long>(random_() % 12);  // late or repeated
    } else if (roll < 86) {
      return newest_ + 256 * static_cast<long long>(1 + random_() % 3);  // same slot, further on
    } else if (roll < 92) {
      return newest_ - 512 * static_cast<long long>(1 + random_() % 3);  // same slot, further back
    } else if (roll < 96) {
      newest_ -= static_cast<long long>(random_() % 2000);  // the client's clock jumped back
    } else {
      newest_ += static_cast<long long>(random_() % 5000);
    }
    return newest_;
  }

 private:
  std::mt19937_64 random_;
  long long newest_ = -300;
};

// The plain shape of the insertion-bounded map: a node map and a key order.
template <class V>
struct ReferenceBoundedMap {
  std::size_t limit;
  std::unordered_map<long long, V> values;
  std::deque<long long> order;

  void put(long long key, const V& value) {
    if (!values.insert_or_assign(key, value).second) return;
    order.push_back(key);
    while (values.size() > limit) {
      values.erase(order.front());
      order.pop_front();
    }
  }
};

TEST(InsertionBoundedMap, MatchesTheNodeMapThroughManyWrapsAndCollisions) {
  InsertionBoundedMap<long long, 128> ring;
  ReferenceBoundedMap<long long> reference{128, {}, {}};
  LabelStream labels(7);
  for (long long step = 0; step < 10000; ++step) {
    const long long label = labels.next();
    ring.put(label, step);
    reference.put(label, step);
    ASSERT_EQ(ring.size(), reference.values.size()) << "step " << step;
    // Every kept label answers its newest value; the evicted ones are gone.
    for (long long probe = label - 200; probe <= label + 200; ++probe) {
      const auto found = reference.values.find(probe);
      const long long* got = ring.find(probe);
      if (found == reference.values.end()) {
        ASSERT_EQ(got, nullptr) << "step " << step << " label " << probe;
      } else {
        ASSERT_NE(got, nullptr) << "step " << step << " label " << probe;
        ASSERT_EQ(*got, found->second) << "step " << step << " label " << probe;
      }
    }
    for (long long kept : reference.order) ASSERT_TRUE(ring.contains(kept)) << "step " << step;
  }
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_FALSE(ring.contains(labels.next()));
}

TEST(InsertionBoundedMap, EvictsByInsertionNotByLabel) {
  InsertionBoundedMap<int, 4> map;
  // 8 and 0 share a slot; 16 too. Labels go in out of order.
  for (long long label : {8, 0, 16, 3}) map.put(label, static_cast<int>(label));
  map.put(8, 80);  // re-recording keeps 8 first in line
  map.put(-5, -5);
  EXPECT_FALSE(map.contains(8));
  for (long long label : {0, 16, 3, -5}) EXPECT_TRUE(map.contains(label)) << label;
  map.put(24, 24);  // shares the slot of 0 and 16; pushes out 0
  EXPECT_FALSE(map.contains(0));
  EXPECT_EQ(*map.find(16), 16);
  EXPECT_EQ(*map.find(24), 24);
  EXPECT_EQ(map.size(), 4U);
}

TEST(LabelQueue, MatchesAnOrderedMapTrimmedFromBelow) {
  LabelQueue<long long, 16> queue;
  std::map<long long, long long> reference;
  LabelStream labels(11);
  std::mt19937_64 random(3);
  for (long long step = 0; step < 20000; ++step) {
    const long long label = labels.next();
    std::size_t expected_dropped = 0;
    switch (random() % 6) {
      case 0:  // the simulation takes the lowest
        if (!reference.empty()) {
          const auto lowest = queue.pop_front();
          ASSERT_EQ(lowest.first, reference.begin()->first);
          ASSERT_EQ(lowest.second, reference.begin()->second);
          reference.erase(reference.begin());
        }
        break;
      case 1:  // a salvage takes one label out
        EXPECT_EQ(queue.erase(label), reference.erase(label) == 1);
        break;
      case 2:  // the clock jumped back: everything at or above goes
        if (random() % 10 == 0) {
          const std::size_t before = reference.size();
          reference.erase(reference.lower_bound(label), reference.end());
          EXPECT_EQ(queue.erase_from(label), before - reference.size());
        }
        break;
      default:
        reference[label] = step;
        while (reference.size() > 16) {
          reference.erase(reference.begin());
          ++expected_dropped;
        }
        ASSERT_EQ(queue.put(label, step), expected_dropped) << "step " << step;
    }
    ASSERT_EQ(queue.size(), reference.size()) << "step " << step;
    const auto same = [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; };
    ASSERT_TRUE(std::equal(queue.begin(), queue.end(), reference.begin(), reference.end(), same))
        << "step " << step;
    if (!reference.empty()) {
      ASSERT_EQ(queue.rbegin()->first, reference.rbegin()->first);
    }
  }
}

InputArrival frame(long long label) {
  InputArrival arrival;
  arrival.label = label;
  arrival.orientation = {1.0, 0.0, 0.0};
  arrival.received_server_tick = label;
  return arrival;
}

std::vector<long long> queued_labels(const ClientInputBuffer& buffer) {
  std::vector<long long> labels;
  for (const auto& [label, queued] : buffer.queue()) labels.push_back(label);
  return labels;
}

void step_lowest(ClientInputBuffer& buffer) {
  auto next = buffer.pop_lowest();
  ASSERT_TRUE(next);
  buffer.mark_applied(next->first, next->second);
}

std::vector<long long> label_range(long long first, long long last) {
  std::vector<long long> labels;
  for (long long label = first; label <= last; ++label) labels.push_back(label);
  return labels;
}

// The queue's storage has wrapped many times over, and the full queue starts
// in the middle of it, before each rule is tried.
TEST(ClientInputBufferRing, RulesHoldAtTheWrapAndAtTheBound) {
  ClientInputBuffer buffer;
  for (long long label = 1; label <= 1000; ++label) {
    ASSERT_EQ(buffer.record(frame(label)).verdict, InputVerdict::queued);
    step_lowest(buffer);
  }
  for (long long label = 1001; label <= 1128; ++label) buffer.record(frame(label));
  ASSERT_EQ(queued_labels(buffer), label_range(1001, 1128));
  EXPECT_EQ(buffer.counters().overflow, 0);

  // At the bound a new label pushes out the lowest one; so does a reordered
  // one, which lands in label order.
  EXPECT_EQ(buffer.record(frame(1130)).verdict, InputVerdict::queued);
  const InputRecordResult reordered = buffer.record(frame(1129));
  EXPECT_EQ(reordered.verdict, InputVerdict::queued);
  EXPECT_FALSE(reordered.fresh);
  EXPECT_EQ(queued_labels(buffer), label_range(1003, 1130));
  EXPECT_EQ(buffer.counters().overflow, 2);
  EXPECT_EQ(buffer.queue().rbegin()->first, 1130);
  EXPECT_EQ(buffer.queue().at(1129).received_input_sequence, 1130);  // stored after 1130
  // A copy of a queued label is a duplicate and the first copy stays (a copy
  // more than 10 behind the newest would be a clock jump instead).
  for (long long label : {1120LL, 1125LL, 1130LL}) {
    EXPECT_EQ(buffer.record(frame(label)).verdict, InputVerdict::duplicate) << label;
  }
  EXPECT_EQ(buffer.queue().at(1120).received_input_sequence, 1120);
  EXPECT_EQ(buffer.queue().size(), INPUT_HISTORY_LIMIT);

  // Stepped down to five: a label at or below the applied one is stale.
  while (buffer.queue().size() > 5) step_lowest(buffer);
  ASSERT_EQ(buffer.last_applied_label(), 1125);
  EXPECT_EQ(buffer.record(frame(1125)).verdict, InputVerdict::stale);
  EXPECT_EQ(buffer.record(frame(1127)).verdict, InputVerdict::duplicate);

  // The client's clock jumps back into the queue: everything from there on
  // goes, the jumped label is queued, and the rest stays in order.
  for (long long label = 1131; label <= 1200; ++label) buffer.record(frame(label));
  const long long dropped_before = buffer.counters().dropped;
  const InputRecordResult jumped = buffer.record(frame(1185));
  EXPECT_TRUE(jumped.fresh);
  EXPECT_EQ(jumped.verdict, InputVerdict::queued);
  EXPECT_EQ(buffer.counters().dropped, dropped_before + 16);
  EXPECT_EQ(queued_labels(buffer), label_range(1126, 1185));
  EXPECT_EQ(buffer.newest_label(), 1185);
}

TEST(ClientInputBufferRing, RefillsKeepTheNewestSixteenLabelsForSalvage) {
  ClientInputBuffer buffer;
  long long label = 1;
  auto step_refilled = [&] {
    buffer.set_last_applied(label);
    buffer.note_refilled(label, MovementFlags{}, std::nullopt);
    ++label;
  };
  for (int i = 0; i < 200; ++i) step_refilled();  // wraps the refill ring many times
  // A refill below every remembered one is forgotten at once.
  buffer.note_refilled(label - 100, MovementFlags{}, std::nullopt);
  EXPECT_FALSE(buffer.record(frame(label - 100)).salvaged);
  EXPECT_FALSE(buffer.record(frame(label - 17)).salvaged);  // pushed out
  for (long long late = label - 16; late < label; ++late) {
    EXPECT_TRUE(buffer.record(frame(late)).salvaged) << late;
    EXPECT_FALSE(buffer.record(frame(late)).salvaged) << "only once: " << late;
  }
  EXPECT_EQ(buffer.counters().salvaged, 16);
}

TEST(LabelTimelinesRing, EyeHistoryKeepsTheNewest128AcrossManyWraps) {
  LabelTimelines timelines;
  for (long long label = -500; label < 5000; ++label) {
    timelines.record_simulated(label, {static_cast<float>(label), 0.0F, 0.0F}, {1.0F, 0.0F, 0.0F});
  }
  EXPECT_FALSE(timelines.eye_at_loop(5000 - 129));
  for (long long label = 5000 - 128; label < 5000; ++label) {
    ASSERT_TRUE(timelines.eye_at_loop(label)) << label;
    EXPECT_EQ((*timelines.eye_at_loop(label))[0], static_cast<float>(label));
  }
  // A jump back: the labels simulated first go first, whatever their value.
  timelines.record_simulated(10, {10.0F, 0.0F, 0.0F}, {1.0F, 0.0F, 0.0F});
  EXPECT_TRUE(timelines.eye_at_loop(10));
  EXPECT_FALSE(timelines.eye_at_loop(5000 - 128));
  EXPECT_TRUE(timelines.eye_at_loop(4999));
  timelines.clear_life();
  EXPECT_FALSE(timelines.eye_at_loop(4999));
  EXPECT_FALSE(timelines.eye_at_loop(10));
}

TEST(LabelTimelinesRing, ArrivalAndZoomKeepTheir256LabelsAndFirstArrival) {
  LabelTimelines timelines;
  for (long long label = 0; label < 1000; ++label) {
    timelines.record_received_zoom(label, false, label + 7);
    timelines.record_received_zoom(label, false, label + 99);  // a second copy keeps the first tick
  }
  EXPECT_FALSE(timelines.label_arrival_tick(1000 - 257));
  EXPECT_EQ(timelines.label_arrival_tick(1000 - 256), 1000 - 256 + 7);
  EXPECT_EQ(timelines.label_arrival_tick(999), 999 + 7);
  // Unzoomed records decide against the button; a label whose record and
  // whose predecessor's were pushed out cannot be judged and counts zoomed.
  EXPECT_FALSE(timelines.zoom_for_action(999, true));
  EXPECT_FALSE(timelines.zoom_for_action(1000 - 256, true));
  EXPECT_TRUE(timelines.zoom_for_action(1000 - 257, true));
}

}  // namespace
}  // namespace tf
