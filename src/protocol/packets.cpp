// The codec operations of every packet whose bytes follow its field list.

#include "protocol/packets.h"

#include "protocol/field_codec.h"

namespace tf::protocol {

#define TF_FIELD_PACKET_ROW(P, ID, DIR, FIELDS) TF_DEFINE_FIELD_PACKET(P)
#define TF_SKIP_HAND_PACKET(P, ID, DIR, RECORD)

TF_ALL_PACKETS(TF_FIELD_PACKET_ROW, TF_SKIP_HAND_PACKET)

}  // namespace tf::protocol
