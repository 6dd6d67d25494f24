// The class the test server module serves, shared by the module and the tests.
#pragma once

#include "platform/types.h"
#include "platform/unknwn.h"

inline constexpr CLSID CLSID_TestServerObject{
    0x5A1C0DE5, 0x1234, 0x4D2B, {0x9A, 0x11, 0x7E, 0x30, 0x44, 0xC2, 0x0F, 0x01}};
inline constexpr IID IID_ITestServerObject{
    0x5A1C0DE5, 0x1234, 0x4D2B, {0x9A, 0x11, 0x7E, 0x30, 0x44, 0xC2, 0x0F, 0x02}};

struct ITestServerObject : IUnknown {
  virtual int Value() = 0;
  // The unknown this object delegates to: the outer one when aggregated.
  virtual IUnknown* ControllingUnknown() = 0;

 protected:
  ~ITestServerObject() = default;
};

inline constexpr int kTestServerValue = 4242;
