// Bounded frame queues: a stalled consumer never grows memory, the oldest frames go first, and
// the frame being sent is never freed under the sender.
#include "media/frame_ring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "media/audio.h"
#include "media/media.h"

namespace {

struct Item {
  int id;
};
std::vector<int> g_freed;
void FreeItem(Item* i) {
  g_freed.push_back(i->id);
  delete i;
}
using Ring = MEDIA_FrameRing<Item, 4, FreeItem>;

TEST(FrameRing, FullRingDropsOldestAndCountsEveryDrop) {
  g_freed.clear();
  {
    Ring r;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Push(new Item{i}), 0u);
    EXPECT_EQ(r.Push(new Item{4}), 1u);
    EXPECT_EQ(r.Push(new Item{5}), 1u);
    EXPECT_EQ(r.Count(), 4u);
    EXPECT_EQ(r.Drops(), 2u);
    EXPECT_EQ(g_freed, (std::vector<int>{0, 1}));
    EXPECT_EQ(r.Peek()->id, 2);
  }
  EXPECT_EQ(g_freed, (std::vector<int>{0, 1, 5, 4, 3, 2})) << "the ring frees what it still holds";
}

TEST(FrameRing, HeldFrontSurvivesDropsAndPurgesUntilDeleted) {
  g_freed.clear();
  Ring r;
  for (int i = 0; i < 4; ++i) r.Push(new Item{i});
  Item* sending = r.Front();
  ASSERT_EQ(sending->id, 0);
  r.Push(new Item{4});  // full: 1 goes, not the frame being sent
  r.Push(new Item{5});  // then 2
  EXPECT_EQ(g_freed, (std::vector<int>{1, 2}));
  EXPECT_EQ(r.Peek(), sending);
  EXPECT_EQ(r.Purge(), 3u);
  EXPECT_EQ(r.Count(), 1u) << "the held frame stays for its sender";
  EXPECT_TRUE(r.Delete(sending));
  EXPECT_FALSE(r.Delete(sending)) << "deleted twice";
  EXPECT_EQ(r.Count(), 0u);
  // Not held any more: the next push past the cap drops the front again.
  for (int i = 10; i < 15; ++i) r.Push(new Item{i});
  EXPECT_EQ(r.Peek()->id, 11);
  // A frame in the middle can be deleted; order is kept.
  Item* third = nullptr;
  r.Front();
  for (int k = 0; k < 3; ++k) {
    third = r.Peek();
    if (k < 2) {
      ASSERT_TRUE(r.Delete(r.Front()));
    }
  }
  EXPECT_EQ(third->id, 13);
  EXPECT_EQ(r.Count(), 2u);
}

MEDIA_FRAME_S* PcmEntry() {
  auto* e = static_cast<MEDIA_FRAME_S*>(std::calloc(1, sizeof(MEDIA_FRAME_S)));
  e->u32Type = MEDIA_FRAME_TYPE_AUDIO;
  e->stFrame.pu8Data = static_cast<uint8_t*>(std::calloc(1, MEDIA_PCM_BUF_LEN));
  return e;
}

AAC_FRAME_S* AacEntry() {
  auto* e = static_cast<AAC_FRAME_S*>(std::calloc(1, sizeof(AAC_FRAME_S)));
  e->stFrame.apVirAddr[0] = std::calloc(1, 512);
  return e;
}

// No sender runs: the queues stand still as behind a stalled sender.
TEST(FrameQueues, StalledSenderKeepsPcmAndAacQueuesAtTheirCap) {
  MEDIA_LIST_DelAll();
  AAC_LIST_DelAll();
  const uint64_t pcmDrops = MEDIA_LIST_Drops();
  const uint64_t aacDrops = AAC_LIST_Drops();
  for (std::size_t i = 0; i < MEDIA_PCM_QUEUE_LEN * 3; ++i) ASSERT_EQ(MEDIA_LIST_Add(PcmEntry()), 0);
  for (std::size_t i = 0; i < AAC_QUEUE_LEN * 3; ++i) ASSERT_EQ(AAC_LIST_Add(AacEntry()), 0);
  EXPECT_EQ(MEDIA_LIST_Count(), MEDIA_PCM_QUEUE_LEN);
  EXPECT_EQ(MEDIA_LIST_AudioCount(), MEDIA_PCM_QUEUE_LEN);
  EXPECT_EQ(MEDIA_LIST_Drops() - pcmDrops, MEDIA_PCM_QUEUE_LEN * 2);
  EXPECT_EQ(AAC_LIST_Count(), AAC_QUEUE_LEN);
  EXPECT_EQ(AAC_LIST_Drops() - aacDrops, AAC_QUEUE_LEN * 2);

  // The AAC thread's entry stays valid while producers keep overrunning the queue.
  AAC_FRAME_S* sending = AAC_LIST_GetOneFram();
  ASSERT_NE(sending, nullptr);
  for (int i = 0; i < 10; ++i) AAC_LIST_Add(AacEntry());
  EXPECT_EQ(AAC_LIST_DelOneFram(sending), 0);

  MEDIA_LIST_DelAll();
  AAC_LIST_DelAll();
  EXPECT_EQ(MEDIA_LIST_Count(), 0u);
  EXPECT_EQ(MEDIA_LIST_AudioCount(), 0u);
  EXPECT_EQ(AAC_LIST_Count(), 0u);
  EXPECT_EQ(MEDIA_LIST_Add(nullptr), -1);
}

}  // namespace
