/*
 * Checks the video unit classification of both codecs against a table of cases. For each codec and
 * unit type it checks the kind and the published type. It then checks type parsing from header
 * bytes, the key-frame predicates and the start-code length.
 */
#include "platform/video_unit.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Every unit type of both codecs: its kind and whether (and as what) the publisher carries it.
TEST(VideoUnit, KindsAndPublishedTypes) {
  struct Case {
    uint32_t codec, type;
    VIDEO_UNIT_KIND_E kind;
    int32_t published;  // -1: not carried
  };
  // The published numbers collapse types: H.265 pictures 0, 1, 16 and 31 publish as 1, key
  // pictures 19 to 21 as 19, and SEI 39 and 40 as 39.
  const Case cases[] = {
      {VIDEO_CODEC_H264, 1, VIDEO_UNIT_PICTURE, 1},       {VIDEO_CODEC_H264, 2, VIDEO_UNIT_OTHER, -1},
      {VIDEO_CODEC_H264, 5, VIDEO_UNIT_KEY_PICTURE, 5},   {VIDEO_CODEC_H264, 6, VIDEO_UNIT_SEI, 6},
      {VIDEO_CODEC_H264, 7, VIDEO_UNIT_SPS, 7},           {VIDEO_CODEC_H264, 8, VIDEO_UNIT_PPS, 8},
      {VIDEO_CODEC_H264, 9, VIDEO_UNIT_DELIMITER, -1},    {VIDEO_CODEC_H264, 12, VIDEO_UNIT_FILLER, -1},
      {VIDEO_CODEC_H264, 0, VIDEO_UNIT_OTHER, -1},        {VIDEO_CODEC_H264, 19, VIDEO_UNIT_OTHER, -1},
      {VIDEO_CODEC_H265, 0, VIDEO_UNIT_PICTURE, 1},       {VIDEO_CODEC_H265, 1, VIDEO_UNIT_PICTURE, 1},
      {VIDEO_CODEC_H265, 16, VIDEO_UNIT_PICTURE, 1},      {VIDEO_CODEC_H265, 19, VIDEO_UNIT_KEY_PICTURE, 19},
      {VIDEO_CODEC_H265, 20, VIDEO_UNIT_KEY_PICTURE, 19}, {VIDEO_CODEC_H265, 21, VIDEO_UNIT_KEY_PICTURE, 19},
      {VIDEO_CODEC_H265, 31, VIDEO_UNIT_PICTURE, 1},      {VIDEO_CODEC_H265, 32, VIDEO_UNIT_VPS, 32},
      {VIDEO_CODEC_H265, 33, VIDEO_UNIT_SPS, 33},         {VIDEO_CODEC_H265, 34, VIDEO_UNIT_PPS, 34},
      {VIDEO_CODEC_H265, 35, VIDEO_UNIT_DELIMITER, -1},   {VIDEO_CODEC_H265, 36, VIDEO_UNIT_OTHER, -1},
      {VIDEO_CODEC_H265, 38, VIDEO_UNIT_FILLER, -1},      {VIDEO_CODEC_H265, 39, VIDEO_UNIT_SEI, 39},
      {VIDEO_CODEC_H265, 40, VIDEO_UNIT_SEI, 39},         {VIDEO_CODEC_H265, 48, VIDEO_UNIT_OTHER, -1},
      {VIDEO_CODEC_NONE, 1, VIDEO_UNIT_OTHER, -1},
  };
  for (const Case& c : cases) {
    // Each failure then reports the codec and type it came from.
    SCOPED_TRACE(testing::Message() << "codec " << c.codec << " type " << c.type);
    EXPECT_EQ(VideoUnit_Kind(c.codec, c.type), c.kind);
    // out starts at a value that no case expects, so a carried unit that leaves out untouched
    // fails the comparison.
    uint32_t out = 12345;
    const bool carried = VideoUnit_Published(c.codec, c.type, &out);
    // A case counts as carried exactly when its published value is not -1.
    EXPECT_EQ(carried, c.published >= 0);
    if (carried) {
      EXPECT_EQ(out, static_cast<uint32_t>(c.published));
    }
  }
}

TEST(VideoUnit, HeaderTypesAndKeyFrameUnits) {
  // The H.264 type is the low 5 bits of the first byte: 0x67 & 0x1F = 7 and 0x65 & 0x1F = 5.
  const uint8_t h264Sps[] = {0x67, 0x64};
  const uint8_t h264Idr[] = {0x65, 0x88};
  // The H.265 type is bits 1 to 6 of the first byte: 0x40 >> 1 = 32 and 0x4E >> 1 = 39.
  const uint8_t h265Vps[] = {0x40, 0x01};
  const uint8_t h265Prefix[] = {0x4E, 0x01};
  EXPECT_EQ(VideoUnit_Type(VIDEO_CODEC_H264, h264Sps), 7u);
  EXPECT_EQ(VideoUnit_Type(VIDEO_CODEC_H264, h264Idr), 5u);
  EXPECT_EQ(VideoUnit_Type(VIDEO_CODEC_H265, h265Vps), 32u);
  EXPECT_EQ(VideoUnit_Type(VIDEO_CODEC_H265, h265Prefix), 39u);
  // A player starts at the first parameter set of a key frame: SPS (H.264), VPS or SPS (H.265).
  EXPECT_TRUE(VideoUnit_OpensKeyFrame(VideoUnit_Kind(VIDEO_CODEC_H264, 7)));
  EXPECT_FALSE(VideoUnit_OpensKeyFrame(VideoUnit_Kind(VIDEO_CODEC_H264, 8)));
  // A key picture is part of a key frame but does not open one, because its parameter sets come
  // before it.
  EXPECT_FALSE(VideoUnit_OpensKeyFrame(VideoUnit_Kind(VIDEO_CODEC_H264, 5)));
  EXPECT_TRUE(VideoUnit_OpensKeyFrame(VideoUnit_Kind(VIDEO_CODEC_H265, 32)));
  EXPECT_TRUE(VideoUnit_OpensKeyFrame(VideoUnit_Kind(VIDEO_CODEC_H265, 33)));
  EXPECT_FALSE(VideoUnit_OpensKeyFrame(VideoUnit_Kind(VIDEO_CODEC_H265, 34)));
  // Key frame parts: parameter sets and key pictures; SEI is not one.
  EXPECT_TRUE(VideoUnit_IsKey(VideoUnit_Kind(VIDEO_CODEC_H264, 8)));
  EXPECT_TRUE(VideoUnit_IsKey(VideoUnit_Kind(VIDEO_CODEC_H265, 21)));
  EXPECT_FALSE(VideoUnit_IsKey(VideoUnit_Kind(VIDEO_CODEC_H265, 39)));
  // A non-key picture is not part of a key frame.
  EXPECT_FALSE(VideoUnit_IsKey(VideoUnit_Kind(VIDEO_CODEC_H264, 1)));

  // The buffers hold a 4-byte start code, a 3-byte start code, and bytes that are no start code at
  // all.
  const uint8_t four[] = {0, 0, 0, 1, 0x67};
  const uint8_t three[] = {0, 0, 1, 0x67};
  const uint8_t none[] = {0, 1, 0x67};
  EXPECT_EQ(VideoUnit_StartCodeLen(four, sizeof four), 4u);
  EXPECT_EQ(VideoUnit_StartCodeLen(three, sizeof three), 3u);
  EXPECT_EQ(VideoUnit_StartCodeLen(none, sizeof none), 0u);
  // With the length cut to 2 only {0, 0} is seen, so the length, not the buffer, limits the scan.
  EXPECT_EQ(VideoUnit_StartCodeLen(four, 2), 0u);
}

}  // namespace
