/*
 * Checks how CMediaType owns its format block: reuse at an unchanged size, resizing with kept
 * contents, deep copies and comparison. It also covers the zero sample size and matching against a
 * partly filled type. Each test builds its own objects, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dshow/mtype.h"
#include "platform/com.h"

namespace {

TEST(MediaType, AllocFormatBufferReusesABlockOfTheSameSize) {
  CMediaType mt;
  BYTE* first = mt.AllocFormatBuffer(1128);
  ASSERT_NE(first, nullptr);
  // The fill pattern lets the last byte, index 1127, show that the second call kept the contents
  // as well as the address.
  std::memset(first, 0xAB, 1128);
  EXPECT_EQ(mt.AllocFormatBuffer(1128), first);
  EXPECT_EQ(mt.Format()[1127], 0xAB);
  BYTE* other = mt.AllocFormatBuffer(18);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(mt.FormatLength(), 18u);
}

TEST(MediaType, ReallocKeepsTheCommonPrefix) {
  CMediaType mt;
  const BYTE bytes[] = {1, 2, 3, 4};
  ASSERT_TRUE(mt.SetFormat(bytes, 4));
  ASSERT_NE(mt.ReallocFormatBuffer(8), nullptr);
  EXPECT_EQ(mt.FormatLength(), 8u);
  EXPECT_EQ(std::memcmp(mt.Format(), bytes, 4), 0);
  // Shrinking from 8 to 2 bytes must keep what still fits, so index 1 still reads 2.
  ASSERT_NE(mt.ReallocFormatBuffer(2), nullptr);
  EXPECT_EQ(mt.Format()[1], 2);
}

TEST(MediaType, SampleSizeZeroMarksVariableSize) {
  CMediaType mt;
  mt.SetSampleSize(4096);
  EXPECT_TRUE(mt.IsFixedSize());
  EXPECT_EQ(mt.GetSampleSize(), 4096u);
  mt.SetSampleSize(0);
  EXPECT_FALSE(mt.IsFixedSize());
  EXPECT_EQ(mt.GetSampleSize(), 0u);
}

TEST(MediaType, CopyAssignAndCompareAreDeep) {
  CMediaType a;
  a.SetType(&MEDIATYPE_Audio);
  a.SetSubtype(&MEDIASUBTYPE_PCM);
  a.SetFormatType(&FORMAT_WaveFormatEx);
  const BYTE format[] = {1, 0, 2, 0};
  ASSERT_TRUE(a.SetFormat(format, sizeof format));

  CMediaType b(a);
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.Format(), b.Format());
  // With a shared block this write would change both objects and they would still compare equal.
  b.Format()[0] = 3;
  EXPECT_TRUE(a != b);

  CMediaType c;
  c = a;
  EXPECT_TRUE(c == a);
  const CMediaType& same = c;
  c = same;  // self-assignment keeps the format
  EXPECT_TRUE(c == a);

  AM_MEDIA_TYPE* created = CreateMediaType(&a);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->cbFormat, 4u);
  EXPECT_NE(created->pbFormat, a.pbFormat);
  EXPECT_TRUE(CMediaType(*created) == a);
  DeleteMediaType(created);
  DeleteMediaType(nullptr);
}

TEST(MediaType, PartialTypesMatchOnWhatTheySet) {
  CMediaType full;
  full.SetType(&MEDIATYPE_Video);
  full.SetSubtype(&MEDIASUBTYPE_RGB32);
  CMediaType partial;
  // With nothing set, partial matches full; RGB24 against RGB32 then ends the match although the
  // major types agree.
  EXPECT_TRUE(partial.IsPartiallySpecified());
  EXPECT_TRUE(full.MatchesPartial(&partial));
  partial.SetType(&MEDIATYPE_Video);
  EXPECT_TRUE(full.MatchesPartial(&partial));
  partial.SetSubtype(&MEDIASUBTYPE_RGB24);
  EXPECT_FALSE(full.MatchesPartial(&partial));
}

}  // namespace
