#include "platform/error_info.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using vxqt::platform::SetErrorDescription;
using vxqt::platform::TakeErrorDescription;

TEST(ErrorDescription, IsTakenOnceAndClearedByEmptyText) {
  TakeErrorDescription();
  EXPECT_EQ(TakeErrorDescription(), "");
  SetErrorDescription("stsz: sample count exceeds atom");
  SetErrorDescription("no video or sound track with samples in the file");  // the last one counts
  EXPECT_EQ(TakeErrorDescription(), "no video or sound track with samples in the file");
  EXPECT_EQ(TakeErrorDescription(), "");
  SetErrorDescription("x");
  SetErrorDescription("");
  EXPECT_EQ(TakeErrorDescription(), "");
}

TEST(ErrorDescription, EachThreadHasItsOwn) {
  SetErrorDescription("main");
  std::string seen = "unset";
  std::thread other([&] {
    seen = TakeErrorDescription();
    SetErrorDescription("other");
  });
  other.join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(TakeErrorDescription(), "main");
}

TEST(ErrorDescription, LongTextIsCutNotLost) {
  const std::string text(5000, 'r');
  SetErrorDescription(text);
  const std::string got = TakeErrorDescription();
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(text.compare(0, got.size(), got), 0);
}

// A module's copy of this layer finds the program's store by this symbol,
// which every program that links the layer exports: this test program too.
TEST(ErrorDescription, TheProgramOffersItsStore) {
  using Entry = const VXQTErrorChannelFunctions* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(RTLD_DEFAULT, "VXQTErrorChannel"));
  ASSERT_NE(entry, nullptr);
  const VXQTErrorChannelFunctions* channel = entry();
  ASSERT_NE(channel, nullptr);
  EXPECT_GE(channel->size, sizeof(VXQTErrorChannelFunctions));
  // What goes in through the exported store comes out of this copy's calls.
  const std::string text = "through the channel";
  channel->set(text.data(), text.size());
  EXPECT_EQ(TakeErrorDescription(), text);
}

}  // namespace
