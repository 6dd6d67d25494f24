// Movie audio extraction.
#include "quicktime/QuickTime.h"

namespace vxqt::engine {

// Answers that extraction is unavailable, after clearing *ref, so a caller that goes on without
// checking the result holds null and not an uninitialized reference. A null ref is accepted.
OSStatus MovieAudioExtractionBegin(Movie, uint32_t, MovieAudioExtractionRef* ref) {
  if (ref) *ref = nullptr;
  return kQTMovieAudioExtractionUnavailableErr;
}
OSStatus MovieAudioExtractionEnd(MovieAudioExtractionRef) { return kQTMovieAudioExtractionUnavailableErr; }
// None of the outputs is written: the caller's variables keep what they held.
OSStatus MovieAudioExtractionGetPropertyInfo(MovieAudioExtractionRef, QTPropertyClass, QTPropertyID,
                                             QTPropertyValueType*, ByteCount*, uint32_t*) {
  return kQTMovieAudioExtractionUnavailableErr;
}
OSStatus MovieAudioExtractionGetProperty(MovieAudioExtractionRef, QTPropertyClass, QTPropertyID, ByteCount,
                                         void*, ByteCount*) {
  return kQTMovieAudioExtractionUnavailableErr;
}
OSStatus MovieAudioExtractionSetProperty(MovieAudioExtractionRef, QTPropertyClass, QTPropertyID, ByteCount,
                                         const void*) {
  return kQTMovieAudioExtractionUnavailableErr;
}
// The counts and buffers stay untouched, so a fill loop has to end on the returned error.
OSStatus MovieAudioExtractionFillBuffer(MovieAudioExtractionRef, uint32_t*, AudioBufferList*, uint32_t*) {
  return kQTMovieAudioExtractionUnavailableErr;
}

}  // namespace vxqt::engine
