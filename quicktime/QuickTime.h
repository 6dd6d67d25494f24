// The QuickTime calls, records and constants that the movie object uses,
// under QuickTime's own names. Every call forwards to the engine
// (libvxquicktime.so), which the first InitializeQTML loads; before a start
// every call fails cleanly (an error, null or 0) and GetMoviesError says why.
//
// Sizes follow QuickTime for Windows: short 16 bits, long 32 bits. The sample
// description records are laid out byte for byte as in the movie file, and
// their fields are big-endian: read them through the Endian*_BtoN helpers.
//
// On this 64-bit platform records with pointer fields keep native pointers
// and alignment, so TimeRecord (24 bytes) and ExtendedSoundComponentData
// (96 bytes) are larger than on 32-bit Windows (16 and 68): callers pass
// sizeof, and the engine accepts both the native and the 32-bit sizes where
// a size goes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------
typedef int16_t OSErr;
typedef int32_t OSStatus;
typedef int32_t ComponentResult;
typedef int32_t TimeValue;
typedef int32_t TimeScale;
typedef int64_t TimeValue64;
typedef int32_t Fixed;
typedef uint32_t UnsignedFixed;
typedef uint32_t OSType;
typedef OSType CodecType;
typedef uint32_t CodecQ;
typedef uint8_t Boolean;
typedef char* Ptr;
typedef Ptr* Handle;
typedef int32_t Size;
typedef uint8_t Byte;
typedef double Float64;
typedef float Float32;
typedef uint32_t QTPropertyClass;
typedef uint32_t QTPropertyID;
typedef uint32_t QTPropertyValueType;
typedef uint32_t ByteCount;
typedef uint32_t AudioChannelLayoutTag;
typedef uint32_t AudioChannelLabel;
typedef uint32_t AudioChannelBitmap;
typedef uint32_t AudioChannelFlags;
typedef unsigned char Str31[32];
typedef unsigned char Str63[64];
typedef unsigned char Str255[256];

// Opaque objects of the engine.
typedef struct OpaqueMovie* Movie;
typedef struct OpaqueTrack* Track;
typedef struct OpaqueMedia* Media;
typedef struct OpaqueGWorld* GWorldPtr;
typedef GWorldPtr CGrafPtr;
typedef struct OpaqueGDevice** GDHandle;
typedef struct OpaqueColorTable** CTabHandle;
typedef struct OpaqueSoundConverter* SoundConverter;
typedef struct OpaqueMovieAudioExtraction* MovieAudioExtractionRef;
typedef struct OpaqueTimeBase* TimeBase;

// Four-character code: the first letter in the most significant byte.
#define VXQT_FOUR_CC(a, b, c, d)                                                             \
  ((static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |                                  \
   (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |                                  \
   (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(d)))

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// A file: not the Mac volume/directory/name triple but the native path,
// zero-terminated.
struct FSSpec {
  int16_t vRefNum;       // 0
  int32_t parID;         // 0
  char path[261];        // native path, at most 260 bytes + terminator
};

struct Rect {
  int16_t top;
  int16_t left;
  int16_t bottom;
  int16_t right;
};
static_assert(sizeof(Rect) == 8);

// 64-bit value, low half first (little-endian platform).
struct wide {
  uint32_t lo;
  int32_t hi;
};
typedef wide CompTimeValue;

struct TimeRecord {
  CompTimeValue value;
  TimeScale scale;
  TimeBase base;
};
static_assert(sizeof(TimeRecord) == 24, "native pointer: 24 bytes here, 16 on 32-bit Windows");

// The sample description records, byte for byte as in the 'stsd' atom.
#pragma pack(push, 2)
struct SampleDescription {
  int32_t descSize;       // size of the whole description, extensions included
  OSType dataFormat;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
};
static_assert(sizeof(SampleDescription) == 16);

struct ImageDescription {
  int32_t idSize;
  CodecType cType;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
  int16_t version;
  int16_t revisionLevel;
  int32_t vendor;
  CodecQ temporalQuality;
  CodecQ spatialQuality;
  int16_t width;
  int16_t height;
  Fixed hRes;
  Fixed vRes;
  int32_t dataSize;
  int16_t frameCount;
  Str31 name;
  int16_t depth;
  int16_t clutID;
};
static_assert(sizeof(ImageDescription) == 86);


struct SoundDescription {
  int32_t descSize;
  OSType dataFormat;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
  int16_t version;
  int16_t revlevel;
  int32_t vendor;
  int16_t numChannels;
  int16_t sampleSize;
  int16_t compressionID;
  int16_t packetSize;
  UnsignedFixed sampleRate;
};
static_assert(sizeof(SoundDescription) == 36);

struct SoundDescriptionV1 {
  SoundDescription desc;
  uint32_t samplesPerPacket;
  uint32_t bytesPerPacket;
  uint32_t bytesPerFrame;
  uint32_t bytesPerSample;
};
static_assert(sizeof(SoundDescriptionV1) == 52);

struct SoundDescriptionV2 {
  int32_t descSize;
  OSType dataFormat;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
  int16_t version;                  // 2
  int16_t revlevel;
  int32_t vendor;
  int16_t always3;
  int16_t always16;
  int16_t alwaysMinus2;
  int16_t always0;
  uint32_t always65536;
  uint32_t sizeOfStructOnly;        // 72
  Float64 audioSampleRate;          // big-endian IEEE double: EndianF64_BtoN
  uint32_t numAudioChannels;
  int32_t always7F000000;
  uint32_t constBitsPerChannel;
  uint32_t formatSpecificFlags;
  uint32_t constBytesPerAudioPacket;
  uint32_t constLPCMFramesPerAudioPacket;
};
static_assert(sizeof(SoundDescriptionV2) == 72);
#pragma pack(pop)

// Sound stored in chunks is counted as ffprobe counts it: in sample frames
// for uncompressed sound, in packets for sound of constant-size packets.
enum { kTrackCountsSamples = 0, kTrackCountsSoundFrames = 1, kTrackCountsSoundPackets = 2 };

// The engine's own companion of the track calls: what a host lists about a
// track (as ffprobe does) and how much of it the file holds. Not one of the
// packed file-format records: its fields keep their natural alignment.
struct TrackFacts {
  int64_t sampleCount;      // samples in the track's table (or frames, or packets: countsWhat)
  int64_t samplesInFile;    // of them, those whose bytes lie within the file
  int64_t bytesNeeded;      // the end of the last sample's bytes
  int64_t fileBytes;        // the file's size
  uint16_t language;        // as the media header has it (ISO 639-2 packed, or a Mac code below 0x400)
  int16_t alternateGroup;   // 0: none
  int16_t countsWhat;       // kTrackCounts...
  int64_t missingDuration;  // media time the samples not in the file last, where it is known
  int64_t samplesDuration;  // media time all the samples last, those not in the file too, from the media's 0
  int64_t samplesStart;     // media time the first sample starts (late in a live capture's fragments)
  int32_t lastFragmentCut;  // 1: the file ends inside the last movie fragment's header, before it says what it held
};

typedef SampleDescription* SampleDescriptionPtr;
typedef SampleDescriptionPtr* SampleDescriptionHandle;
typedef ImageDescription* ImageDescriptionPtr;
typedef ImageDescriptionPtr* ImageDescriptionHandle;
typedef SoundDescription* SoundDescriptionPtr;
typedef SoundDescriptionPtr* SoundDescriptionHandle;
typedef SoundDescriptionV1* SoundDescriptionV1Ptr;
typedef SoundDescriptionV1Ptr* SoundDescriptionV1Handle;
typedef SoundDescriptionV2* SoundDescriptionV2Ptr;
typedef SoundDescriptionV2Ptr* SoundDescriptionV2Handle;

struct SoundComponentData {
  int32_t flags;
  OSType format;
  int16_t numChannels;
  int16_t sampleSize;
  UnsignedFixed sampleRate;
  int32_t sampleCount;
  Byte* buffer;
  int32_t reserved;
};
typedef SoundComponentData* SoundComponentDataPtr;
static_assert(sizeof(SoundComponentData) == 40, "native pointer: 40 bytes here, 28 on 32-bit Windows");

struct ExtendedSoundComponentData {
  SoundComponentData desc;
  int32_t recordSize;               // sizeof(ExtendedSoundComponentData) (68 on 32-bit Windows)
  int32_t extendedFlags;            // kExtendedSound* bits
  int32_t bufferSize;
  int32_t frameCount;
  int32_t* frameSizesArray;
  int32_t commonFrameSize;
  void* extensionsPtr;
  int32_t extensionsSize;
  uint32_t bufferFlags;
  uint32_t bufferFlagsMask;
};
typedef ExtendedSoundComponentData* ExtendedSoundComponentDataPtr;
static_assert(sizeof(ExtendedSoundComponentData) == 96, "native pointers: 96 bytes here, 68 on 32-bit Windows");

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioChannelDescription {
  AudioChannelLabel mChannelLabel;
  AudioChannelFlags mChannelFlags;
  Float32 mCoordinates[3];
};
static_assert(sizeof(AudioChannelDescription) == 20);

// Variable length: 12 bytes + 20 per description (52 bytes for two).
struct AudioChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  uint32_t mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[1];
};
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12);
#define VXQT_AUDIO_CHANNEL_LAYOUT_SIZE(n) (12u + 20u * static_cast<uint32_t>(n))

struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
};

struct AudioBufferList {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

// The sound converter's input callback: stores the next input record through
// outData and returns true, or false when there is no more input.
typedef Boolean (*SoundConverterFillBufferDataProcPtr)(SoundComponentDataPtr* outData, void* refCon);
typedef SoundConverterFillBufferDataProcPtr SoundConverterFillBufferDataUPP;
// Called by MoviesTask once the movie has drawn a frame into its world.
typedef OSErr (*MovieDrawingCompleteProcPtr)(Movie theMovie, long refCon);
typedef MovieDrawingCompleteProcPtr MovieDrawingCompleteUPP;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------
enum : int32_t {
  kInitializeQTMLNoSoundFlag = 1,
  kInitializeQTMLUseGDIFlag = 2,
  kInitializeQTMLDisableDirectSound = 4,
  kInitializeQTMLUseExclusiveFullScreenModeFlag = 8,
  kInitializeQTMLDisableDDClippers = 16,
};

// NewMovieFromFile flags.
enum : int16_t {
  newMovieActive = 1,
  newMovieDontResolveDataRefs = 2,
  newMovieDontAskUnresolvedDataRefs = 4,
  newMovieDontAutoAlternates = 8,
};

// GetMovieNextInterestingTime flags.
enum : int16_t {
  nextTimeMediaSample = 1,
  nextTimeMediaEdit = 2,
  nextTimeTrackEdit = 4,
  nextTimeSyncSample = 8,
  nextTimeStep = 16,
  nextTimeEdgeOK = 0x4000,
  nextTimeIgnoreActiveSegment = static_cast<int16_t>(0x8000),
};

// GetMediaSample flags.
enum : int16_t {
  mediaSampleNotSync = 1,
  mediaSampleShadowSync = 2,
};

// OpenMovieFile permissions.
enum : int8_t {
  fsCurPerm = 0,
  fsRdPerm = 1,
  fsWrPerm = 2,
  fsRdWrPerm = 3,
  fsRdWrShPerm = 4,
};

// Media types and handler types.
constexpr OSType VideoMediaType = VXQT_FOUR_CC('v', 'i', 'd', 'e');
constexpr OSType SoundMediaType = VXQT_FOUR_CC('s', 'o', 'u', 'n');
constexpr OSType TextMediaType = VXQT_FOUR_CC('t', 'e', 'x', 't');
constexpr OSType TimeCodeMediaType = VXQT_FOUR_CC('t', 'm', 'c', 'd');
constexpr OSType MediaHandlerType = VXQT_FOUR_CC('m', 'h', 'l', 'r');
constexpr OSType DataHandlerType = VXQT_FOUR_CC('d', 'h', 'l', 'r');

// SetMovieDrawingCompleteProc: after each draw, or after every MoviesTask.
constexpr int32_t movieDrawingCallWhenChanged = 0;
constexpr int32_t movieDrawingCallAlways = 1;

// Pixel formats.
constexpr uint32_t k32BGRAPixelFormat = VXQT_FOUR_CC('B', 'G', 'R', 'A');
constexpr uint32_t k32ARGBPixelFormat = 0x00000020;
constexpr uint32_t k32RGBAPixelFormat = VXQT_FOUR_CC('R', 'G', 'B', 'A');

// Sound formats.
constexpr OSType kSoundNotCompressed = VXQT_FOUR_CC('N', 'O', 'N', 'E');
constexpr OSType k8BitOffsetBinaryFormat = VXQT_FOUR_CC('r', 'a', 'w', ' ');
constexpr OSType k16BitBigEndianFormat = VXQT_FOUR_CC('t', 'w', 'o', 's');
constexpr OSType k16BitLittleEndianFormat = VXQT_FOUR_CC('s', 'o', 'w', 't');
constexpr OSType k24BitFormat = VXQT_FOUR_CC('i', 'n', '2', '4');
constexpr OSType k32BitFormat = VXQT_FOUR_CC('i', 'n', '3', '2');
constexpr OSType kFloat32Format = VXQT_FOUR_CC('f', 'l', '3', '2');
constexpr OSType kFloat64Format = VXQT_FOUR_CC('f', 'l', '6', '4');
constexpr OSType kULawCompression = VXQT_FOUR_CC('u', 'l', 'a', 'w');
constexpr OSType kALawCompression = VXQT_FOUR_CC('a', 'l', 'a', 'w');
constexpr OSType kIMACompression = VXQT_FOUR_CC('i', 'm', 'a', '4');
constexpr OSType kMACE3Compression = VXQT_FOUR_CC('M', 'A', 'C', '3');
constexpr OSType kMACE6Compression = VXQT_FOUR_CC('M', 'A', 'C', '6');
constexpr OSType kMPEG4AudioFormat = VXQT_FOUR_CC('m', 'p', '4', 'a');
constexpr OSType kAppleLosslessFormat = VXQT_FOUR_CC('a', 'l', 'a', 'c');
constexpr OSType kQDesignCompression = VXQT_FOUR_CC('Q', 'D', 'M', 'C');
constexpr OSType kQDesign2Compression = VXQT_FOUR_CC('Q', 'D', 'M', '2');
constexpr OSType kMPEGLayer3Format = 0x6D730055;  // 'ms\0U'
constexpr OSType kFullMPEGLay3Format = VXQT_FOUR_CC('.', 'm', 'p', '3');
constexpr OSType kAC3Format = VXQT_FOUR_CC('a', 'c', '-', '3');
constexpr OSType kLinearPCMFormat = VXQT_FOUR_CC('l', 'p', 'c', 'm');

// Sound description compression ids.
enum : int16_t {
  variableCompression = -2,
  fixedCompression = -1,
  notCompressed = 0,
  threeToOne = 3,
  sixToOne = 4,
};

// Sound converter information selectors.
constexpr OSType siClientAcceptsVBR = VXQT_FOUR_CC('c', 'v', 'b', 'r');
constexpr OSType siDecompressionParams = VXQT_FOUR_CC('w', 'a', 'v', 'e');
constexpr OSType siCompressionParams = VXQT_FOUR_CC('c', 'm', 'p', 'p');

// Sound description extension atoms.
constexpr OSType kSoundDescExtWave = VXQT_FOUR_CC('w', 'a', 'v', 'e');
constexpr OSType kSoundDescExtChan = VXQT_FOUR_CC('c', 'h', 'a', 'n');
constexpr OSType kSoundDescExtEsds = VXQT_FOUR_CC('e', 's', 'd', 's');

// SoundComponentData flags and the extended record's flags.
enum : int32_t {
  kNoSampleRateConversion = 1,
  kNoChannelConversion = 2,
  kNoDecompression = 4,
  kNoVolumeConversion = 8,
  kNoRealtimeProcessing = 16,
  kExtendedSoundData = 0x4000,
};
enum : int32_t {
  kExtendedSoundSampleCountNotValid = 1,
  kExtendedSoundBufferSizeValid = 2,
  kExtendedSoundFrameSizesValid = 4,
  kExtendedSoundCommonFrameSizeValid = 8,
  kExtendedSoundExtensionsValid = 16,
  kExtendedSoundBufferFlagsValid = 32,
};

// SoundConverterFillBuffer output flags.
enum : uint32_t {
  kSoundConverterDidntFillBuffer = 1,
  kSoundConverterHasLeftOverData = 2,
};

// Movie audio extraction properties.
constexpr QTPropertyClass kQTPropertyClass_MovieAudioExtraction_Audio = VXQT_FOUR_CC('x', 'a', 'u', 'd');
constexpr QTPropertyID kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout = VXQT_FOUR_CC('c', 'l', 'a', 'y');
constexpr QTPropertyID kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription =
    VXQT_FOUR_CC('a', 's', 'b', 'd');
constexpr QTPropertyID kQTMovieAudioExtractionAudioPropertyID_RenderQuality = VXQT_FOUR_CC('q', 'u', 'a', 'l');
constexpr QTPropertyClass kQTPropertyClass_MovieAudioExtraction_Movie = VXQT_FOUR_CC('x', 'm', 'o', 'v');
constexpr QTPropertyID kQTMovieAudioExtractionMoviePropertyID_CurrentTime = VXQT_FOUR_CC('t', 'i', 'm', 'e');
constexpr QTPropertyID kQTMovieAudioExtractionMoviePropertyID_AllChannelsDiscrete = VXQT_FOUR_CC('d', 'i', 's', 'c');
constexpr QTPropertyValueType kQTPropertyValueType_TimeRecord = VXQT_FOUR_CC('t', 'i', 'm', 'e');
constexpr QTPropertyValueType kQTPropertyValueType_AudioChannelLayout = VXQT_FOUR_CC('c', 'l', 'a', 'y');
constexpr QTPropertyValueType kQTPropertyValueType_AudioStreamBasicDescription = VXQT_FOUR_CC('a', 's', 'b', 'd');
enum : uint32_t {
  kComponentPropertyFlagCanGetNow = 1,
  kComponentPropertyFlagCanSetNow = 2,
  kComponentPropertyFlagValueMustBeReleased = 4,
};
// MovieAudioExtractionFillBuffer output flags.
enum : uint32_t { kQTMovieAudioExtractionComplete = 1 };

// Core Audio formats.
constexpr uint32_t kAudioFormatLinearPCM = VXQT_FOUR_CC('l', 'p', 'c', 'm');
constexpr uint32_t kAudioFormatMPEG4AAC = VXQT_FOUR_CC('a', 'a', 'c', ' ');
constexpr uint32_t kAudioFormatAppleLossless = VXQT_FOUR_CC('a', 'l', 'a', 'c');
enum : uint32_t {
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsAlignedHigh = 1u << 4,
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
  kAudioFormatFlagIsNonMixable = 1u << 6,
  kAudioFormatFlagsNativeEndian = 0,
  kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat,
  kLinearPCMFormatFlagIsBigEndian = kAudioFormatFlagIsBigEndian,
  kLinearPCMFormatFlagIsSignedInteger = kAudioFormatFlagIsSignedInteger,
  kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked,
  kLinearPCMFormatFlagIsAlignedHigh = kAudioFormatFlagIsAlignedHigh,
  kLinearPCMFormatFlagIsNonInterleaved = kAudioFormatFlagIsNonInterleaved,
  kLinearPCMFormatFlagIsNonMixable = kAudioFormatFlagIsNonMixable,
};

// Channel labels.
enum : uint32_t {
  kAudioChannelLabel_Unknown = 0xFFFFFFFFu,
  kAudioChannelLabel_Unused = 0,
  kAudioChannelLabel_UseCoordinates = 100,
  kAudioChannelLabel_Left = 1,
  kAudioChannelLabel_Right = 2,
  kAudioChannelLabel_Center = 3,
  kAudioChannelLabel_LFEScreen = 4,
  kAudioChannelLabel_LeftSurround = 5,
  kAudioChannelLabel_RightSurround = 6,
  kAudioChannelLabel_LeftCenter = 7,
  kAudioChannelLabel_RightCenter = 8,
  kAudioChannelLabel_CenterSurround = 9,
  kAudioChannelLabel_LeftSurroundDirect = 10,
  kAudioChannelLabel_RightSurroundDirect = 11,
  kAudioChannelLabel_TopCenterSurround = 12,
  kAudioChannelLabel_VerticalHeightLeft = 13,
  kAudioChannelLabel_VerticalHeightCenter = 14,
  kAudioChannelLabel_VerticalHeightRight = 15,
  kAudioChannelLabel_TopBackLeft = 16,
  kAudioChannelLabel_TopBackCenter = 17,
  kAudioChannelLabel_TopBackRight = 18,
  kAudioChannelLabel_RearSurroundLeft = 33,
  kAudioChannelLabel_RearSurroundRight = 34,
  kAudioChannelLabel_LeftWide = 35,
  kAudioChannelLabel_RightWide = 36,
  kAudioChannelLabel_LFE2 = 37,
  kAudioChannelLabel_LeftTotal = 38,
  kAudioChannelLabel_RightTotal = 39,
  kAudioChannelLabel_HearingImpaired = 40,
  kAudioChannelLabel_Narration = 41,
  kAudioChannelLabel_Mono = 42,
  kAudioChannelLabel_DialogCentricMix = 43,
  kAudioChannelLabel_CenterSurroundDirect = 44,
  kAudioChannelLabel_Haptic = 45,
  kAudioChannelLabel_Ambisonic_W = 200,
  kAudioChannelLabel_Ambisonic_X = 201,
  kAudioChannelLabel_Ambisonic_Y = 202,
  kAudioChannelLabel_Ambisonic_Z = 203,
  kAudioChannelLabel_MS_Mid = 204,
  kAudioChannelLabel_MS_Side = 205,
  kAudioChannelLabel_XY_X = 206,
  kAudioChannelLabel_XY_Y = 207,
  kAudioChannelLabel_HeadphonesLeft = 301,
  kAudioChannelLabel_HeadphonesRight = 302,
  kAudioChannelLabel_ClickTrack = 304,
  kAudioChannelLabel_ForeignLanguage = 305,
  kAudioChannelLabel_Discrete = 400,
  kAudioChannelLabel_Discrete_0 = (1u << 16) | 0,
};

// Channel bitmap bits.
enum : uint32_t {
  kAudioChannelBit_Left = 1u << 0,
  kAudioChannelBit_Right = 1u << 1,
  kAudioChannelBit_Center = 1u << 2,
  kAudioChannelBit_LFEScreen = 1u << 3,
  kAudioChannelBit_LeftSurround = 1u << 4,
  kAudioChannelBit_RightSurround = 1u << 5,
  kAudioChannelBit_LeftCenter = 1u << 6,
  kAudioChannelBit_RightCenter = 1u << 7,
  kAudioChannelBit_CenterSurround = 1u << 8,
  kAudioChannelBit_LeftSurroundDirect = 1u << 9,
  kAudioChannelBit_RightSurroundDirect = 1u << 10,
  kAudioChannelBit_TopCenterSurround = 1u << 11,
  kAudioChannelBit_VerticalHeightLeft = 1u << 12,
  kAudioChannelBit_VerticalHeightCenter = 1u << 13,
  kAudioChannelBit_VerticalHeightRight = 1u << 14,
  kAudioChannelBit_TopBackLeft = 1u << 15,
  kAudioChannelBit_TopBackCenter = 1u << 16,
  kAudioChannelBit_TopBackRight = 1u << 17,
};

// Channel description flags and coordinate indexes.
enum : uint32_t {
  kAudioChannelFlags_AllOff = 0,
  kAudioChannelFlags_RectangularCoordinates = 1u << 0,
  kAudioChannelFlags_SphericalCoordinates = 1u << 1,
  kAudioChannelFlags_Meters = 1u << 2,
};
enum : uint32_t {
  kAudioChannelCoordinates_LeftRight = 0,
  kAudioChannelCoordinates_BackFront = 1,
  kAudioChannelCoordinates_DownUp = 2,
  kAudioChannelCoordinates_Azimuth = 0,
  kAudioChannelCoordinates_Elevation = 1,
  kAudioChannelCoordinates_Distance = 2,
};

// Channel layout tags: the layout number in the high 16 bits, the channel
// count in the low 16. The comment gives the channel order.
#define VXQT_LAYOUT_TAG(n, c) ((static_cast<uint32_t>(n) << 16) | static_cast<uint32_t>(c))
enum : uint32_t {
  kAudioChannelLayoutTag_UseChannelDescriptions = 0,
  kAudioChannelLayoutTag_UseChannelBitmap = 1u << 16,
  kAudioChannelLayoutTag_Mono = VXQT_LAYOUT_TAG(100, 1),               // C
  kAudioChannelLayoutTag_Stereo = VXQT_LAYOUT_TAG(101, 2),             // L R
  kAudioChannelLayoutTag_StereoHeadphones = VXQT_LAYOUT_TAG(102, 2),
  kAudioChannelLayoutTag_MatrixStereo = VXQT_LAYOUT_TAG(103, 2),       // Lt Rt
  kAudioChannelLayoutTag_MidSide = VXQT_LAYOUT_TAG(104, 2),
  kAudioChannelLayoutTag_XY = VXQT_LAYOUT_TAG(105, 2),
  kAudioChannelLayoutTag_Binaural = VXQT_LAYOUT_TAG(106, 2),
  kAudioChannelLayoutTag_Ambisonic_B_Format = VXQT_LAYOUT_TAG(107, 4),
  kAudioChannelLayoutTag_Quadraphonic = VXQT_LAYOUT_TAG(108, 4),       // L R Ls Rs
  kAudioChannelLayoutTag_Pentagonal = VXQT_LAYOUT_TAG(109, 5),         // L R Ls Rs C
  kAudioChannelLayoutTag_Hexagonal = VXQT_LAYOUT_TAG(110, 6),          // L R Ls Rs C Cs
  kAudioChannelLayoutTag_Octagonal = VXQT_LAYOUT_TAG(111, 8),          // L R Ls Rs C Cs Lw Rw
  kAudioChannelLayoutTag_Cube = VXQT_LAYOUT_TAG(112, 8),
  kAudioChannelLayoutTag_MPEG_1_0 = kAudioChannelLayoutTag_Mono,
  kAudioChannelLayoutTag_MPEG_2_0 = kAudioChannelLayoutTag_Stereo,
  kAudioChannelLayoutTag_MPEG_3_0_A = VXQT_LAYOUT_TAG(113, 3),         // L R C
  kAudioChannelLayoutTag_MPEG_3_0_B = VXQT_LAYOUT_TAG(114, 3),         // C L R
  kAudioChannelLayoutTag_MPEG_4_0_A = VXQT_LAYOUT_TAG(115, 4),         // L R C Cs
  kAudioChannelLayoutTag_MPEG_4_0_B = VXQT_LAYOUT_TAG(116, 4),         // C L R Cs
  kAudioChannelLayoutTag_MPEG_5_0_A = VXQT_LAYOUT_TAG(117, 5),         // L R C Ls Rs
  kAudioChannelLayoutTag_MPEG_5_0_B = VXQT_LAYOUT_TAG(118, 5),         // L R Ls Rs C
  kAudioChannelLayoutTag_MPEG_5_0_C = VXQT_LAYOUT_TAG(119, 5),         // L C R Ls Rs
  kAudioChannelLayoutTag_MPEG_5_0_D = VXQT_LAYOUT_TAG(120, 5),         // C L R Ls Rs
  kAudioChannelLayoutTag_MPEG_5_1_A = VXQT_LAYOUT_TAG(121, 6),         // L R C LFE Ls Rs
  kAudioChannelLayoutTag_MPEG_5_1_B = VXQT_LAYOUT_TAG(122, 6),         // L R Ls Rs C LFE
  kAudioChannelLayoutTag_MPEG_5_1_C = VXQT_LAYOUT_TAG(123, 6),         // L C R Ls Rs LFE
  kAudioChannelLayoutTag_MPEG_5_1_D = VXQT_LAYOUT_TAG(124, 6),         // C L R Ls Rs LFE
  kAudioChannelLayoutTag_MPEG_6_1_A = VXQT_LAYOUT_TAG(125, 7),         // L R C LFE Ls Rs Cs
  kAudioChannelLayoutTag_MPEG_7_1_A = VXQT_LAYOUT_TAG(126, 8),         // L R C LFE Ls Rs Lc Rc
  kAudioChannelLayoutTag_MPEG_7_1_B = VXQT_LAYOUT_TAG(127, 8),         // C Lc Rc L R Ls Rs LFE
  kAudioChannelLayoutTag_MPEG_7_1_C = VXQT_LAYOUT_TAG(128, 8),         // L R C LFE Ls Rs Rls Rrs
  kAudioChannelLayoutTag_Emagic_Default_7_1 = VXQT_LAYOUT_TAG(129, 8), // L R Ls Rs C LFE Lc Rc
  kAudioChannelLayoutTag_SMPTE_DTV = VXQT_LAYOUT_TAG(130, 8),          // L R C LFE Ls Rs Lt Rt
  kAudioChannelLayoutTag_ITU_1_0 = kAudioChannelLayoutTag_Mono,
  kAudioChannelLayoutTag_ITU_2_0 = kAudioChannelLayoutTag_Stereo,
  kAudioChannelLayoutTag_ITU_2_1 = VXQT_LAYOUT_TAG(131, 3),            // L R Cs
  kAudioChannelLayoutTag_ITU_2_2 = VXQT_LAYOUT_TAG(132, 4),            // L R Ls Rs
  kAudioChannelLayoutTag_ITU_3_0 = kAudioChannelLayoutTag_MPEG_3_0_A,
  kAudioChannelLayoutTag_ITU_3_1 = kAudioChannelLayoutTag_MPEG_4_0_A,
  kAudioChannelLayoutTag_ITU_3_2 = kAudioChannelLayoutTag_MPEG_5_0_A,
  kAudioChannelLayoutTag_ITU_3_2_1 = kAudioChannelLayoutTag_MPEG_5_1_A,
  kAudioChannelLayoutTag_ITU_3_4_1 = kAudioChannelLayoutTag_MPEG_7_1_C,
  kAudioChannelLayoutTag_DVD_0 = kAudioChannelLayoutTag_Mono,
  kAudioChannelLayoutTag_DVD_1 = kAudioChannelLayoutTag_Stereo,
  kAudioChannelLayoutTag_DVD_2 = kAudioChannelLayoutTag_ITU_2_1,
  kAudioChannelLayoutTag_DVD_3 = kAudioChannelLayoutTag_ITU_2_2,
  kAudioChannelLayoutTag_DVD_4 = VXQT_LAYOUT_TAG(133, 3),              // L R LFE
  kAudioChannelLayoutTag_DVD_5 = VXQT_LAYOUT_TAG(134, 4),              // L R LFE Cs
  kAudioChannelLayoutTag_DVD_6 = VXQT_LAYOUT_TAG(135, 5),              // L R LFE Ls Rs
  kAudioChannelLayoutTag_DVD_7 = kAudioChannelLayoutTag_MPEG_3_0_A,
  kAudioChannelLayoutTag_DVD_8 = kAudioChannelLayoutTag_MPEG_4_0_A,
  kAudioChannelLayoutTag_DVD_9 = kAudioChannelLayoutTag_MPEG_5_0_A,
  kAudioChannelLayoutTag_DVD_10 = VXQT_LAYOUT_TAG(136, 4),             // L R C LFE
  kAudioChannelLayoutTag_DVD_11 = VXQT_LAYOUT_TAG(137, 5),             // L R C LFE Cs
  kAudioChannelLayoutTag_DVD_12 = kAudioChannelLayoutTag_MPEG_5_1_A,
  kAudioChannelLayoutTag_DVD_13 = kAudioChannelLayoutTag_DVD_8,
  kAudioChannelLayoutTag_DVD_14 = kAudioChannelLayoutTag_DVD_9,
  kAudioChannelLayoutTag_DVD_15 = kAudioChannelLayoutTag_DVD_10,
  kAudioChannelLayoutTag_DVD_16 = kAudioChannelLayoutTag_DVD_11,
  kAudioChannelLayoutTag_DVD_17 = kAudioChannelLayoutTag_DVD_12,
  kAudioChannelLayoutTag_DVD_18 = VXQT_LAYOUT_TAG(138, 5),             // L R Ls Rs LFE
  kAudioChannelLayoutTag_DVD_19 = kAudioChannelLayoutTag_MPEG_5_0_B,
  kAudioChannelLayoutTag_DVD_20 = kAudioChannelLayoutTag_MPEG_5_1_B,
  kAudioChannelLayoutTag_AudioUnit_4 = kAudioChannelLayoutTag_Quadraphonic,
  kAudioChannelLayoutTag_AudioUnit_5 = kAudioChannelLayoutTag_Pentagonal,
  kAudioChannelLayoutTag_AudioUnit_6 = kAudioChannelLayoutTag_Hexagonal,
  kAudioChannelLayoutTag_AudioUnit_8 = kAudioChannelLayoutTag_Octagonal,
  kAudioChannelLayoutTag_AudioUnit_5_0 = kAudioChannelLayoutTag_MPEG_5_0_B,
  kAudioChannelLayoutTag_AudioUnit_6_0 = VXQT_LAYOUT_TAG(139, 6),      // L R Ls Rs C Cs
  kAudioChannelLayoutTag_AudioUnit_7_0 = VXQT_LAYOUT_TAG(140, 7),      // L R Ls Rs C Rls Rrs
  kAudioChannelLayoutTag_AudioUnit_7_0_Front = VXQT_LAYOUT_TAG(148, 7),// L R Ls Rs C Lc Rc
  kAudioChannelLayoutTag_AudioUnit_5_1 = kAudioChannelLayoutTag_MPEG_5_1_A,
  kAudioChannelLayoutTag_AudioUnit_6_1 = kAudioChannelLayoutTag_MPEG_6_1_A,
  kAudioChannelLayoutTag_AudioUnit_7_1 = kAudioChannelLayoutTag_MPEG_7_1_C,
  kAudioChannelLayoutTag_AudioUnit_7_1_Front = kAudioChannelLayoutTag_MPEG_7_1_A,
  kAudioChannelLayoutTag_AAC_3_0 = kAudioChannelLayoutTag_MPEG_3_0_B,  // C L R
  kAudioChannelLayoutTag_AAC_Quadraphonic = kAudioChannelLayoutTag_Quadraphonic,
  kAudioChannelLayoutTag_AAC_4_0 = kAudioChannelLayoutTag_MPEG_4_0_B,  // C L R Cs
  kAudioChannelLayoutTag_AAC_5_0 = kAudioChannelLayoutTag_MPEG_5_0_D,  // C L R Ls Rs
  kAudioChannelLayoutTag_AAC_5_1 = kAudioChannelLayoutTag_MPEG_5_1_D,  // C L R Ls Rs LFE
  kAudioChannelLayoutTag_AAC_6_0 = VXQT_LAYOUT_TAG(141, 6),            // C L R Ls Rs Cs
  kAudioChannelLayoutTag_AAC_6_1 = VXQT_LAYOUT_TAG(142, 7),            // C L R Ls Rs Cs LFE
  kAudioChannelLayoutTag_AAC_7_0 = VXQT_LAYOUT_TAG(143, 7),            // C L R Ls Rs Rls Rrs
  kAudioChannelLayoutTag_AAC_7_1 = kAudioChannelLayoutTag_MPEG_7_1_B,  // C Lc Rc L R Ls Rs LFE
  kAudioChannelLayoutTag_AAC_Octagonal = VXQT_LAYOUT_TAG(144, 8),      // C L R Ls Rs Rls Rrs Cs
  kAudioChannelLayoutTag_TMH_10_2_std = VXQT_LAYOUT_TAG(145, 16),
  kAudioChannelLayoutTag_TMH_10_2_full = VXQT_LAYOUT_TAG(146, 21),
  kAudioChannelLayoutTag_AC3_1_0_1 = VXQT_LAYOUT_TAG(149, 2),          // C LFE
  kAudioChannelLayoutTag_AC3_3_0 = VXQT_LAYOUT_TAG(150, 3),            // L C R
  kAudioChannelLayoutTag_AC3_3_1 = VXQT_LAYOUT_TAG(151, 4),            // L C R Cs
  kAudioChannelLayoutTag_AC3_3_0_1 = VXQT_LAYOUT_TAG(152, 4),          // L C R LFE
  kAudioChannelLayoutTag_AC3_2_1_1 = VXQT_LAYOUT_TAG(153, 4),          // L R Cs LFE
  kAudioChannelLayoutTag_AC3_3_1_1 = VXQT_LAYOUT_TAG(154, 5),          // L C R Cs LFE
  kAudioChannelLayoutTag_DiscreteInOrder = VXQT_LAYOUT_TAG(147, 0),
  kAudioChannelLayoutTag_Unknown = 0xFFFF0000u,
};

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------
enum : OSErr {
  noErr = 0,
  unimpErr = -4,
  ioErr = -36,
  bdNamErr = -37,
  eofErr = -39,
  fnfErr = -43,
  opWrErr = -49,
  paramErr = -50,
  rfNumErr = -51,
  permErr = -54,
  wrPermErr = -61,
  memFullErr = -108,
  nilHandleErr = -109,
  memWZErr = -111,
  memPurErr = -112,
  memAdrErr = -110,
  memLockedErr = -117,
  notEnoughBufferSpace = -207,
  badFileFormat = -208,
  siUnknownInfoType = -231,
  couldNotResolveDataRef = -2000,
  badImageDescription = -2001,
  badPublicMovieAtom = -2002,
  cantFindHandler = -2003,
  cantOpenHandler = -2004,
  badComponentType = -2005,
  noMediaHandler = -2006,
  noDataHandler = -2007,
  invalidMedia = -2008,
  invalidTrack = -2009,
  invalidMovie = -2010,
  invalidSampleTable = -2011,
  invalidDataRef = -2012,
  invalidHandler = -2013,
  invalidDuration = -2014,
  invalidTime = -2015,
  badEditList = -2017,
  movieToolboxUninitialized = -2020,
  maxSizeToGrowTooSmall = -2027,
  badTrackIndex = -2028,
  timeNotInMedia = -2032,
  internalQuickTimeError = -2034,
  invalidSampleNum = -2037,
  invalidSampleDescIndex = -2039,
  invalidSampleDescription = -2041,
  noMovieFound = -2048,
  featureUnsupported = -2053,
  // A track whose codec has no decoder, or whose decoder refuses it.
  noCodecErr = -8961,
  // A track some of whose samples did not decode.
  codecBadDataErr = -8969,
  // What a QuickTime without movie audio extraction answers to every
  // extraction call; the movie object then takes the sound converter path.
  kQTMovieAudioExtractionUnavailableErr = -2126,
  // InitializeQTML could not load the engine; a call before any start.
  qtmlDllLoadErr = -2092,
  qtmlUninitialized = -2093,
};
// Component results the sound converter answers besides noErr.
constexpr ComponentResult badComponentSelector = static_cast<ComponentResult>(0x80008002u);
constexpr ComponentResult badComponentInstance = static_cast<ComponentResult>(0x80008001u);

// ---------------------------------------------------------------------------
// Big-endian fields of the sample description records
// ---------------------------------------------------------------------------
inline uint16_t EndianU16_BtoN(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline int16_t EndianS16_BtoN(int16_t v) { return static_cast<int16_t>(EndianU16_BtoN(static_cast<uint16_t>(v))); }
inline uint32_t EndianU32_BtoN(uint32_t v) { return __builtin_bswap32(v); }
inline int32_t EndianS32_BtoN(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }
inline uint64_t EndianU64_BtoN(uint64_t v) { return __builtin_bswap64(v); }
inline Float64 EndianF64_BtoN(Float64 v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  bits = __builtin_bswap64(bits);
  std::memcpy(&v, &bits, 8);
  return v;
}
#define EndianU16_NtoB EndianU16_BtoN
#define EndianS16_NtoB EndianS16_BtoN
#define EndianU32_NtoB EndianU32_BtoN
#define EndianS32_NtoB EndianS32_BtoN

}  // extern "C"

// The functions, generated from the list the engine serves.
#include "quicktime/calls.h"

// The client's calls, in QuickTime's argument order.
extern "C" {
OSErr InitializeQTML(int32_t flag);
void TerminateQTML();
#define VXQT_API_DECL(ret, name, params, args, fail) ret name params;
VXQT_QT_FUNCTIONS(VXQT_API_DECL)
#undef VXQT_API_DECL
}
