// Starting and stopping QuickTime on a host's behalf (the filter's
// IQTSrcInit), so that only the movie layer calls QuickTime.
//
// Starts and stops are counted per process: each successful start must be
// matched by one stop, or another user's start is taken away. The movie
// object keeps its own starts balanced and needs none of these.
#pragma once

#include "platform/types.h"

// InitializeQTML with GDI drawing: S_OK when it answers 0, else E_FAIL.
HRESULT QTSrcStartQuickTime();
// TerminateQTML; always S_OK.
HRESULT QTSrcStopQuickTime();
