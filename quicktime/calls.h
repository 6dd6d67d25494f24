// The list of QuickTime calls the engine serves: each with its result, its
// parameters and what the client answers before a start. The client's
// declarations (QuickTime.h), its forwarding functions, the engine's table
// and definitions (engine_api.h) and the engine's exception barrier are all
// generated from it, so none of them can drift apart. A macro only: the types
// it names come from QuickTime.h, which includes it.
#pragma once

// X(result, name, (parameters), (arguments), value answered without an engine)
// For calls without a result the last field is void().
#define VXQT_QT_FUNCTIONS(X)                                                                                          \
  X(OSErr, EnterMovies, (), (), qtmlUninitialized)                                                                    \
  X(void, ExitMovies, (), (), void())                                                                                 \
  X(OSErr, GetMoviesError, (), (), qtmlUninitialized)                                                                 \
  X(int32_t, GetMoviesErrorReason, (char* text, int32_t capacity), (text, capacity), 0)                               \
  X(OSErr, NativePathNameToFSSpec, (char* path, FSSpec* spec, int32_t flags), (path, spec, flags), qtmlUninitialized) \
  X(OSErr, OpenMovieFile, (const FSSpec* spec, int16_t* resRefNum, int8_t permission), (spec, resRefNum, permission), \
    qtmlUninitialized)                                                                                                \
  X(OSErr, NewMovieFromFile,                                                                                          \
    (Movie * movie, int16_t resRefNum, int16_t * resId, unsigned char* resName, int16_t flags,                        \
     Boolean* dataRefWasChanged),                                                                                     \
    (movie, resRefNum, resId, resName, flags, dataRefWasChanged), qtmlUninitialized)                                  \
  X(void, DisposeMovie, (Movie movie), (movie), void())                                                               \
  X(OSErr, CloseMovieFile, (int16_t resRefNum), (resRefNum), qtmlUninitialized)                                       \
  X(TimeScale, GetMovieTimeScale, (Movie movie), (movie), 0)                                                          \
  X(TimeValue, GetMovieDuration, (Movie movie), (movie), 0)                                                           \
  X(void, GetMovieBox, (Movie movie, Rect * box), (movie, box), void())                                               \
  X(int32_t, GetMovieTrackCount, (Movie movie), (movie), 0)                                                           \
  X(Track, GetMovieIndTrack, (Movie movie, int32_t index), (movie, index), nullptr)                                   \
  X(Media, GetTrackMedia, (Track track), (track), nullptr)                                                            \
  X(int32_t, GetTrackID, (Track track), (track), 0)                                                                   \
  X(Boolean, GetTrackEnabled, (Track track), (track), 0)                                                              \
  X(void, SetTrackEnabled, (Track track, Boolean isEnabled), (track, isEnabled), void())                              \
  X(TimeValue, GetTrackDuration, (Track track), (track), 0)                                                           \
  X(ComponentResult, GetTrackStatus, (Track track), (track), qtmlUninitialized)                                       \
  X(OSErr, GetTrackFacts, (Track track, TrackFacts * facts), (track, facts), qtmlUninitialized)                       \
  X(void, GetMediaHandlerDescription,                                                                                 \
    (Media media, OSType * mediaType, unsigned char* creatorName, OSType* creatorManufacturer),                       \
    (media, mediaType, creatorName, creatorManufacturer), void())                                                     \
  X(int32_t, GetMediaSampleDescriptionCount, (Media media), (media), 0)                                               \
  X(void, GetMediaSampleDescription, (Media media, int32_t index, SampleDescriptionHandle descH),                     \
    (media, index, descH), void())                                                                                    \
  X(TimeScale, GetMediaTimeScale, (Media media), (media), 0)                                                          \
  X(TimeValue, GetMediaDuration, (Media media), (media), 0)                                                           \
  X(TimeValue, TrackTimeToMediaTime, (TimeValue value, Track track), (value, track), -1)                              \
  X(void, GetMovieNextInterestingTime,                                                                                \
    (Movie movie, int16_t interestingTimeFlags, int16_t numMediaTypes, const OSType* whichMediaTypes, TimeValue time, \
     Fixed rate, TimeValue* interestingTime, TimeValue* interestingDuration),                                         \
    (movie, interestingTimeFlags, numMediaTypes, whichMediaTypes, time, rate, interestingTime, interestingDuration),  \
    void())                                                                                                           \
  X(OSErr, NewGWorldFromPtr,                                                                                          \
    (GWorldPtr * offscreenGWorld, uint32_t pixelFormat, const Rect* boundsRect, CTabHandle cTable, GDHandle aGDevice, \
     uint32_t flags, Ptr newBuffer, int32_t rowBytes),                                                                \
    (offscreenGWorld, pixelFormat, boundsRect, cTable, aGDevice, flags, newBuffer, rowBytes), qtmlUninitialized)      \
  X(GDHandle, GetGWorldDevice, (GWorldPtr offscreenGWorld), (offscreenGWorld), nullptr)                               \
  X(void, SetMovieGWorld, (Movie movie, CGrafPtr port, GDHandle gdh), (movie, port, gdh), void())                     \
  X(void, DisposeGWorld, (GWorldPtr offscreenGWorld), (offscreenGWorld), void())                                      \
  X(void, SetMovieTimeValue, (Movie movie, TimeValue newtime), (movie, newtime), void())                              \
  X(TimeValue, GetMovieTime, (Movie movie, TimeRecord * currentTime), (movie, currentTime), 0)                        \
  X(OSErr, UpdateMovie, (Movie movie), (movie), qtmlUninitialized)                                                    \
  X(void, MoviesTask, (Movie movie, int32_t maxMilliSecToUse), (movie, maxMilliSecToUse), void())                     \
  X(void, SetMovieDrawingCompleteProc, (Movie movie, long flags, MovieDrawingCompleteUPP proc, long refCon),          \
    (movie, flags, proc, refCon), void())                                                                             \
  X(OSStatus, MovieAudioExtractionBegin, (Movie movie, uint32_t flags, MovieAudioExtractionRef * ref),                \
    (movie, flags, ref), qtmlUninitialized)                                                                           \
  X(OSStatus, MovieAudioExtractionEnd, (MovieAudioExtractionRef ref), (ref), qtmlUninitialized)                       \
  X(OSStatus, MovieAudioExtractionGetPropertyInfo,                                                                    \
    (MovieAudioExtractionRef ref, QTPropertyClass inPropClass, QTPropertyID inPropID,                                 \
     QTPropertyValueType * outPropType, ByteCount * outPropValueSize, uint32_t * outPropertyFlags),                   \
    (ref, inPropClass, inPropID, outPropType, outPropValueSize, outPropertyFlags), qtmlUninitialized)                 \
  X(OSStatus, MovieAudioExtractionGetProperty,                                                                        \
    (MovieAudioExtractionRef ref, QTPropertyClass inPropClass, QTPropertyID inPropID, ByteCount inPropValueSize,      \
     void* outPropValueAddress, ByteCount* outPropValueSizeUsed),                                                     \
    (ref, inPropClass, inPropID, inPropValueSize, outPropValueAddress, outPropValueSizeUsed), qtmlUninitialized)      \
  X(OSStatus, MovieAudioExtractionSetProperty,                                                                        \
    (MovieAudioExtractionRef ref, QTPropertyClass inPropClass, QTPropertyID inPropID, ByteCount inPropValueSize,      \
     const void* inPropValueAddress),                                                                                 \
    (ref, inPropClass, inPropID, inPropValueSize, inPropValueAddress), qtmlUninitialized)                             \
  X(OSStatus, MovieAudioExtractionFillBuffer,                                                                         \
    (MovieAudioExtractionRef ref, uint32_t * ioNumFrames, AudioBufferList * ioData, uint32_t * outFlags),             \
    (ref, ioNumFrames, ioData, outFlags), qtmlUninitialized)                                                          \
  X(OSErr, GetSoundDescriptionExtension, (SoundDescriptionHandle desc, Handle * extension, OSType idType),            \
    (desc, extension, idType), qtmlUninitialized)                                                                     \
  X(OSErr, GetMediaSample,                                                                                            \
    (Media media, Handle dataOut, int32_t maxSizeToGrow, int32_t * size, TimeValue time, TimeValue * sampleTime,      \
     TimeValue * durationPerSample, SampleDescriptionHandle sampleDescriptionH, int32_t * sampleDescriptionIndex,     \
     int32_t maxNumberOfSamples, int32_t * numberOfSamples, int16_t * sampleFlags),                                   \
    (media, dataOut, maxSizeToGrow, size, time, sampleTime, durationPerSample, sampleDescriptionH,                    \
     sampleDescriptionIndex, maxNumberOfSamples, numberOfSamples, sampleFlags),                                       \
    qtmlUninitialized)                                                                                                \
  X(OSErr, SoundConverterOpen,                                                                                        \
    (const SoundComponentData* inputFormat, const SoundComponentData* outputFormat, SoundConverter* sc),              \
    (inputFormat, outputFormat, sc), qtmlUninitialized)                                                               \
  X(OSErr, SoundConverterClose, (SoundConverter sc), (sc), qtmlUninitialized)                                         \
  X(OSErr, SoundConverterSetInfo, (SoundConverter sc, OSType selector, void* infoPtr), (sc, selector, infoPtr),       \
    qtmlUninitialized)                                                                                                \
  X(OSErr, SoundConverterBeginConversion, (SoundConverter sc), (sc), qtmlUninitialized)                               \
  X(ComponentResult, SoundConverterFillBuffer,                                                                        \
    (SoundConverter sc, SoundConverterFillBufferDataUPP fillBufferDataUPP, void* fillBufferDataRefCon,                \
     void* outputBuffer, uint32_t outputBufferByteSize, uint32_t* bytesWritten, uint32_t* framesWritten,              \
     uint32_t* outputFlags),                                                                                          \
    (sc, fillBufferDataUPP, fillBufferDataRefCon, outputBuffer, outputBufferByteSize, bytesWritten, framesWritten,    \
     outputFlags),                                                                                                    \
    qtmlUninitialized)                                                                                                \
  X(OSErr, SoundConverterEndConversion,                                                                               \
    (SoundConverter sc, void* outputBuffer, uint32_t* outputFrames, uint32_t* outputBytes),                           \
    (sc, outputBuffer, outputFrames, outputBytes), qtmlUninitialized)                                                 \
  X(Handle, NewHandle, (Size byteCount), (byteCount), nullptr)                                                        \
  X(Handle, NewHandleClear, (Size byteCount), (byteCount), nullptr)                                                   \
  X(void, DisposeHandle, (Handle h), (h), void())                                                                     \
  X(void, HLock, (Handle h), (h), void())                                                                             \
  X(void, HUnlock, (Handle h), (h), void())                                                                           \
  X(void, HLockHi, (Handle h), (h), void())                                                                           \
  X(void, MoveHHi, (Handle h), (h), void())                                                                           \
  X(Size, GetHandleSize, (Handle h), (h), 0)                                                                          \
  X(void, SetHandleSize, (Handle h, Size newSize), (h, newSize), void())                                              \
  X(OSErr, MemError, (), (), qtmlUninitialized)                                                                       \
  X(Ptr, NewPtr, (Size byteCount), (byteCount), nullptr)                                                              \
  X(Ptr, NewPtrClear, (Size byteCount), (byteCount), nullptr)                                                         \
  X(void, DisposePtr, (Ptr p), (p), void())                                                                           \
  X(Size, GetPtrSize, (Ptr p), (p), 0)                                                                                \
  X(void, BlockMove, (const void* srcPtr, void* destPtr, Size byteCount), (srcPtr, destPtr, byteCount), void())       \
  X(void, BlockMoveData, (const void* srcPtr, void* destPtr, Size byteCount), (srcPtr, destPtr, byteCount), void())
