// The filter's two private interfaces. Methods follow IUnknown's three, in
// this slot order; hosts declare them the same way.
#pragma once

#include "filter/QTSrcGuids.h"
#include "movie/QTSrcProperties.h"
#include "platform/types.h"
#include "platform/unknwn.h"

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
