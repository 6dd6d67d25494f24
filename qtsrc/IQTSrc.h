// What the movie source filter publishes to its hosts: its class id, its two
// private interfaces and their property ids. The filter implements these and
// hosts use them; this folder depends on platform/ alone.
//
// Methods follow IUnknown's three, in this slot order.
#pragma once

#include "platform/types.h"
#include "platform/unknwn.h"
#include "qtsrc/QTSrcGuids.h"
#include "qtsrc/QTSrcProperties.h"

// Starts and stops the QuickTime library on behalf of a host that wants it
// loaded before it builds graphs. The movie object makes its own starts.
struct IQTSrcInit : IUnknown {
  // S_OK when QuickTime started, E_FAIL when it could not be loaded.
  virtual HRESULT Initialize() = 0;
  // Always S_OK.
  virtual HRESULT Terminate() = 0;

 protected:
  ~IQTSrcInit() = default;
};

// The audio options of the movie object (QTSRC_PROP_* ids). A null value
// gives E_FAIL whatever the id; an id the call does not serve E_INVALIDARG.
struct IQTSrcProperties : IUnknown {
  virtual HRESULT GetProperty(LONG id, void* value) = 0;
  virtual HRESULT SetProperty(LONG id, void* value) = 0;

 protected:
  ~IQTSrcProperties() = default;
};
