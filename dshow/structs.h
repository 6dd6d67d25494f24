// Structures of the filter framework with their Windows layouts, and the
// framework's constants. Header only; depends on platform/types.h. The sizes
// of structures that hold no pointer match Windows exactly; the ones holding
// pointers (AM_MEDIA_TYPE, PIN_INFO...) are the 64-bit layouts.
#pragma once

#include "platform/types.h"

// Forward declarations are enough, as the structures below hold only pointers to these.
struct IUnknown;
struct IBaseFilter;
struct IFilterGraph;

// More framework results than the platform's list carries.
constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = MAKE_HRESULT_U(0x80040203);
// These codes have the failure bit set and facility 4 (interface-specific), so FAILED is true for
// them; the low 16 bits, here 0x225, tell them apart.
constexpr HRESULT VFW_E_NOT_PAUSED = MAKE_HRESULT_U(0x80040225);
constexpr HRESULT VFW_E_NOT_RUNNING = MAKE_HRESULT_U(0x80040226);
constexpr HRESULT VFW_E_NO_TRANSPORT = MAKE_HRESULT_U(0x8004022B);
constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = MAKE_HRESULT_U(0x80040251);

// --- Bitmaps -----------------------------------------------------------------

struct RECT {
  LONG left;
  LONG top;
  // Right and bottom lie just outside the rectangle, so the width is right - left.
  LONG right;
  LONG bottom;
};
// Fails to compile where LONG is not 32 bits, as with a plain long on 64-bit Linux.
static_assert(sizeof(RECT) == 16);

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_RLE8 = 1;
constexpr DWORD BI_RLE4 = 2;
// Three DWORD colour masks follow the header and say which bits hold red, green and blue.
constexpr DWORD BI_BITFIELDS = 3;

struct BITMAPINFOHEADER {
  // Size of this header, 40, without any masks or palette behind it.
  DWORD biSize;
  LONG biWidth;
  // Negative means top-down rows, so take the absolute value before working out an image size.
  LONG biHeight;  // positive: bottom-up rows
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  // May be 0 for BI_RGB; the size is then row bytes times the absolute height.
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  // 0 means the full palette for the bit depth, 256 entries at 8 bits.
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
  // Blue comes first in memory, so a little-endian DWORD reads as 0x00RRGGBB when the reserved
  // byte is 0.
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

// --- Video formats -----------------------------------------------------------

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  // In units of 100 ns: 25 frames a second is 400000.
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88);
// Two rectangles of 16 bytes and two DWORDs make 40, already a multiple of 8, so no padding comes
// before the 64-bit time.
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48);

constexpr int iPALETTE_COLORS = 256;
constexpr int iMASK_COLORS = 3;

// Masks and palette one after the other: 12 + 1024 = 1036 bytes. In VIDEOINFO's union the other
// two members start at the same byte as the masks, so bmiColors there is not the same place as
// TrueColorInfo.bmiColors.
struct TRUECOLORINFO {
  DWORD dwBitMasks[iMASK_COLORS];
  RGBQUAD bmiColors[iPALETTE_COLORS];
};

struct VIDEOINFO {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
  union {
    RGBQUAD bmiColors[iPALETTE_COLORS];
    DWORD dwBitMasks[iMASK_COLORS];
    TRUECOLORINFO TrueColorInfo;
  };
};
// 88 + 1036 is 1124, rounded up to 1128 because the 64-bit time gives the structure 8-byte
// alignment.
static_assert(sizeof(VIDEOINFO) == 1128);
// The union starts where VIDEOINFOHEADER ends, so the front of this structure can be read as one.
static_assert(offsetof(VIDEOINFO, bmiColors) == 88);

// Bytes of one row of a DIB: rounded up to whole 32-bit words.
constexpr DWORD DIBWIDTHBYTES(const BITMAPINFOHEADER& bi) {
  // A 24-bit row 5 pixels wide has 120 bits: (120 + 31) / 32 = 4 words, or 16 bytes for 15 bytes
  // of pixels. The 64-bit product cannot overflow. The width must not be negative, as the cast
  // would make it huge.
  return static_cast<DWORD>(((static_cast<uint64_t>(bi.biBitCount) * static_cast<uint32_t>(bi.biWidth) + 31) / 32) * 4);
}

// --- Audio formats -----------------------------------------------------------

constexpr WORD WAVE_FORMAT_PCM = 1;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 3;
// The real format is then the GUID in WAVEFORMATEXTENSIBLE::SubFormat.
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
// Without the packing this would be padded to 20 bytes, and the fields after Format in
// WAVEFORMATEXTENSIBLE would move.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  // For PCM, nSamplesPerSec times nBlockAlign: 48000 * 4 = 192000 for 16-bit stereo.
  DWORD nAvgBytesPerSec;
  // Bytes of one sample across all channels; for PCM, channels times bits / 8, so 2 * 16 / 8 = 4.
  WORD nBlockAlign;
  WORD wBitsPerSample;
  // 22 for WAVEFORMATEXTENSIBLE, which is 40 - 18.
  WORD cbSize;  // bytes of extra format data after these 18
};

struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    // Bits that carry signal within the container, such as 24 when Format.wBitsPerSample is 32.
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  // One bit per speaker position. Channels are interleaved in order from the lowest set bit up.
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);

constexpr DWORD SPEAKER_FRONT_LEFT = 0x1;
constexpr DWORD SPEAKER_FRONT_RIGHT = 0x2;
constexpr DWORD SPEAKER_FRONT_CENTER = 0x4;
constexpr DWORD SPEAKER_LOW_FREQUENCY = 0x8;
constexpr DWORD SPEAKER_BACK_LEFT = 0x10;
constexpr DWORD SPEAKER_BACK_RIGHT = 0x20;
constexpr DWORD SPEAKER_FRONT_LEFT_OF_CENTER = 0x40;
constexpr DWORD SPEAKER_FRONT_RIGHT_OF_CENTER = 0x80;
constexpr DWORD SPEAKER_BACK_CENTER = 0x100;
constexpr DWORD SPEAKER_SIDE_LEFT = 0x200;
constexpr DWORD SPEAKER_SIDE_RIGHT = 0x400;
constexpr DWORD SPEAKER_TOP_CENTER = 0x800;
constexpr DWORD SPEAKER_TOP_FRONT_LEFT = 0x1000;
constexpr DWORD SPEAKER_TOP_FRONT_CENTER = 0x2000;
constexpr DWORD SPEAKER_TOP_FRONT_RIGHT = 0x4000;
constexpr DWORD SPEAKER_TOP_BACK_LEFT = 0x8000;
constexpr DWORD SPEAKER_TOP_BACK_CENTER = 0x10000;
constexpr DWORD SPEAKER_TOP_BACK_RIGHT = 0x20000;
// Bits 18 to 30, the gap between the last named position and SPEAKER_ALL.
constexpr DWORD SPEAKER_RESERVED = 0x7FFC0000;
// A bit of its own, not the union of the positions above, so masking with it does not test for
// them.
constexpr DWORD SPEAKER_ALL = 0x80000000;

constexpr DWORD KSAUDIO_SPEAKER_MONO = SPEAKER_FRONT_CENTER;
constexpr DWORD KSAUDIO_SPEAKER_STEREO = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
constexpr DWORD KSAUDIO_SPEAKER_QUAD = KSAUDIO_SPEAKER_STEREO | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
constexpr DWORD KSAUDIO_SPEAKER_SURROUND = KSAUDIO_SPEAKER_STEREO | SPEAKER_FRONT_CENTER | SPEAKER_BACK_CENTER;
// 0x3F, with the surround pair at the back; the next one is 0x60F, with the pair at the sides.
// Both have six channels, so the channel count alone cannot tell them apart.
constexpr DWORD KSAUDIO_SPEAKER_5POINT1 = KSAUDIO_SPEAKER_QUAD | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY;
constexpr DWORD KSAUDIO_SPEAKER_5POINT1_SURROUND =
    KSAUDIO_SPEAKER_STEREO | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;
constexpr DWORD KSAUDIO_SPEAKER_7POINT1_SURROUND = KSAUDIO_SPEAKER_5POINT1 | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;

// --- Media types and allocators ----------------------------------------------

struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  // Has meaning only when bFixedSizeSamples is set.
  ULONG lSampleSize;
  // Says which structure pbFormat points to. Check both this and cbFormat before casting the
  // block.
  GUID formattype;
  // Holds a reference when not null. Plain assignment of the structure would share this reference
  // and the format block between two owners; CopyMediaType makes a separate copy.
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;  // CoTaskMemAlloc'ed, cbFormat bytes
};

struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  // Usable bytes of one buffer, not counting the cbPrefix bytes in front of it.
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16);

// GetBuffer flags.
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
// Fail at once when no buffer is free, instead of waiting for one. CSourceStream's loop passes no
// flags, so it waits.
constexpr DWORD AM_GBF_NOWAIT = 4;

// --- Pins and filters --------------------------------------------------------

constexpr int MAX_PIN_NAME = 128;
// Counts the terminating null, which leaves 127 characters for the name.
constexpr int MAX_FILTER_NAME = 128;

enum PIN_DIRECTION : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

struct PIN_INFO {
  IBaseFilter* pFilter;  // AddRef'ed for the caller
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph* pGraph;  // AddRef'ed for the caller, or none
};

enum FILTER_STATE : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

enum QualityMessageType : int32_t { Famine = 0, Flood = 1 };

struct Quality {
  QualityMessageType Type;
  // The rate asked for in thousandths: 500 asks for half as much data, 2000 for twice as much.
  LONG Proportion;  // 1000 = as it is
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};
static_assert(sizeof(Quality) == 24);

// Event codes a filter sends to the graph.
constexpr LONG EC_COMPLETE = 0x01;
constexpr LONG EC_USERABORT = 0x02;
// Ends playback on an error. CSourceStream sends it after the end of stream, with the failing
// HRESULT as the first parameter.
constexpr LONG EC_ERRORABORT = 0x03;
constexpr LONG EC_TIME = 0x04;
constexpr LONG EC_REPAINT = 0x05;
constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;
constexpr LONG EC_STREAM_ERROR_STILLPLAYING = 0x07;
constexpr LONG EC_ERROR_STILLPLAYING = 0x08;
constexpr LONG EC_PAUSED = 0x0E;

// Half the positive 64-bit range, so the sum of two such times still fits. CSourceSeeking starts
// with it as both duration and stop.
constexpr REFERENCE_TIME MAX_TIME = 0x3FFFFFFFFFFFFFFFLL;

// --- Seeking -----------------------------------------------------------------

constexpr DWORD AM_SEEKING_NoPositioning = 0x0;
constexpr DWORD AM_SEEKING_AbsolutePositioning = 0x1;
constexpr DWORD AM_SEEKING_RelativePositioning = 0x2;
// The low two bits hold a number, not flags: 3 is also absolute | relative. Mask with
// AM_SEEKING_PositioningBitsMask and compare for equality; testing single bits would take
// incremental for absolute.
constexpr DWORD AM_SEEKING_IncrementalPositioning = 0x3;
constexpr DWORD AM_SEEKING_PositioningBitsMask = 0x3;
constexpr DWORD AM_SEEKING_SeekToKeyFrame = 0x4;
constexpr DWORD AM_SEEKING_ReturnTime = 0x8;
constexpr DWORD AM_SEEKING_Segment = 0x10;
constexpr DWORD AM_SEEKING_NoFlush = 0x20;

// Capability bits are numbered apart from the flags above: 0x8 is ReturnTime there and
// CanGetCurrentPos here.
constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
constexpr DWORD AM_SEEKING_CanPlayBackwards = 0x40;
constexpr DWORD AM_SEEKING_CanDoSegments = 0x80;
constexpr DWORD AM_SEEKING_Source = 0x100;

// --- Registration ------------------------------------------------------------

constexpr DWORD MERIT_PREFERRED = 0x800000;
constexpr DWORD MERIT_NORMAL = 0x600000;
constexpr DWORD MERIT_UNLIKELY = 0x400000;
// Automatic graph building passes over filters at or below this merit, which takes in both
// compressor values that follow.
constexpr DWORD MERIT_DO_NOT_USE = 0x200000;
constexpr DWORD MERIT_SW_COMPRESSOR = 0x100000;
constexpr DWORD MERIT_HW_COMPRESSOR = 0x100050;

struct REGPINTYPES {
  // Both GUIDs are held by pointer, so they must stay alive as long as the table is in use.
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
};

struct REGPINMEDIUM {
  CLSID clsMedium;
  DWORD dw1;
  DWORD dw2;
};

struct REGFILTERPINS {
  const WCHAR* strName;
  BOOL bRendered;
  BOOL bOutput;
  // bZero allows the filter to have no instance of this pin, bMany allows more than one.
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  const WCHAR* strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
};

// These bits carry in one DWORD what REGFILTERPINS spreads over four BOOLs.
constexpr DWORD REG_PINFLAG_B_ZERO = 0x1;
constexpr DWORD REG_PINFLAG_B_RENDERER = 0x2;
constexpr DWORD REG_PINFLAG_B_MANY = 0x4;
constexpr DWORD REG_PINFLAG_B_OUTPUT = 0x8;

struct REGFILTERPINS2 {
  DWORD dwFlags;
  UINT cInstances;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
  UINT nMediums;
  const REGPINMEDIUM* lpMedium;
  const CLSID* clsPinCategory;
};

// dwVersion 1 describes pins with rgPins, version 2 with rgPins2.
struct REGFILTER2 {
  DWORD dwVersion;
  DWORD dwMerit;
  // Both arms have the same shape, a count and a pointer, but the pointers lead to structures of
  // different layouts. Check dwVersion before reading either.
  union {
    struct {
      ULONG cPins;
      const REGFILTERPINS* rgPins;
    };
    struct {
      ULONG cPins2;
      const REGFILTERPINS2* rgPins2;
    };
  };
};

using AMOVIESETUP_MEDIATYPE = REGPINTYPES;
using AMOVIESETUP_PIN = REGFILTERPINS;

// Holds only pointers to the names, ids and pin tables, so these must outlive it; static tables
// suit it well.
struct AMOVIESETUP_FILTER {
  const CLSID* clsID;
  const WCHAR* strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
};
