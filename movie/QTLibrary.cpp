/*
 * Thin wrappers that report QuickTime's process-wide start and stop as HRESULTs.
 */
#include "movie/QTLibrary.h"

#include "quicktime/QuickTime.h"

HRESULT QTSrcStartQuickTime() { return InitializeQTML(kInitializeQTMLUseGDIFlag) == noErr ? S_OK : E_FAIL; }

HRESULT QTSrcStopQuickTime() {
  TerminateQTML();
  return S_OK;
}
