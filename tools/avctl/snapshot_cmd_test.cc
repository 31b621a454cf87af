// avctl snapshot: a reply of the device's service is turned back into the picture; replies
// that are cut, mislabelled or made with another key are refused.
#include "snapshot_cmd.h"

#include <gtest/gtest.h>

#include "relay/udp_snap.h"

namespace {

TEST(SnapshotReply, RebuildsThePictureAndRefusesBadReplies) {
  std::vector<uint8_t> pic(3000);
  for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i * 31);
  const AES_KEY_S key = Aes_DefaultKey();
  const std::vector<uint8_t> reply = Snap_BuildReply(key, pic.data(), static_cast<uint32_t>(pic.size()));
  std::string why;
  EXPECT_EQ(avctl::SnapshotFromReply(key, reply.data(), reply.size(), &why), pic);

  AES_KEY_S other = key;
  other.au8Key[0] ^= 1;
  EXPECT_TRUE(avctl::SnapshotFromReply(other, reply.data(), reply.size(), &why).empty());
  EXPECT_NE(why.find("key"), std::string::npos);
  EXPECT_TRUE(avctl::SnapshotFromReply(key, reply.data(), reply.size() - 1, &why).empty());
  std::vector<uint8_t> marked = reply;
  marked[2] = 0xFF;
  EXPECT_TRUE(avctl::SnapshotFromReply(key, marked.data(), marked.size(), &why).empty());
  EXPECT_TRUE(avctl::SnapshotFromReply(key, reply.data(), 8, &why).empty());
}

}  // namespace
