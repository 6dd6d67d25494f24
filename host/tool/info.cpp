// vxqt info: what the filter makes of a movie.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "dshow/guids.h"
#include "dshow/structs.h"
#include "host/tool/tool.h"
#include "platform/com.h"
#include "platform/strings.h"
#include "qtsrc/IQTSrc.h"

namespace vxqt::host::tool {

namespace {

// Prints what the source filter reports about one movie, either as labelled text lines or as a
// single JSON object. RunInfo opens the source, gathers the duration, the pins, the tracks and the
// source sound format, and only then prints them in the form asked for. Each value travels as a
// Field that carries its key and both renderings, so JsonObject and TextLine merely join what the
// builders prepared. JsonObject escapes keys but copies values untouched, so whoever fills a Field
// must put finished JSON in it.
struct Field {
  std::string key;
  std::string json;  // the value as JSON
  std::string text;  // the value as the text form shows it
};

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those of a multi-byte UTF-8 character, 0x80 and up,
  // pass through unchanged. As signed chars they would be negative and fall into the branch for
  // control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

Field Num(const std::string& key, long long v) { return {key, std::to_string(v), std::to_string(v)}; }
Field Str(const std::string& key, const std::string& v) { return {key, JsonString(v), v}; }

std::string GuidText(const GUID& g) {
  // A GUID in braces is 38 characters, 39 with the terminator. The array starts zeroed, so it
  // converts to empty text if nothing is written to it.
  WCHAR text[40] = {};
  StringFromGUID2(g, text, 40);
  return vxqt::platform::Utf16ToUtf8(text);
}

std::string SubtypeName(const GUID& g) {
  struct {
    const GUID* guid;
    const char* name;
  } const names[] = {{&MEDIASUBTYPE_RGB32, "RGB32"}, {&MEDIASUBTYPE_RGB24, "RGB24"},
                     {&MEDIASUBTYPE_RGB555, "RGB555"}, {&MEDIASUBTYPE_RGB565, "RGB565"},
                     {&MEDIASUBTYPE_RGB8, "RGB8"},     {&MEDIASUBTYPE_RGB4, "RGB4"},
                     {&MEDIASUBTYPE_RGB1, "RGB1"},     {&MEDIASUBTYPE_PCM, "PCM"}};
  for (const auto& n : names)
    if (*n.guid == g) return n.name;
  // A subtype outside the table is shown as its GUID, so the user can still tell which one it is.
  return GuidText(g);
}

std::vector<Field> WaveFields(const WAVEFORMATEX& w, std::optional<DWORD> mask) {
  std::vector<Field> f = {Num("format_tag", w.wFormatTag),       Num("channels", w.nChannels),
                          Num("sample_rate", w.nSamplesPerSec),  Num("bits_per_sample", w.wBitsPerSample),
                          Num("block_align", w.nBlockAlign),     Num("avg_bytes_per_sec", w.nAvgBytesPerSec)};
  if (mask) {
    char hex[16];
    // The text form shows the mask in hex, but JSON has no hex numbers and gets it in decimal:
    // 0x3F in the text is 63 in the JSON.
    std::snprintf(hex, sizeof hex, "0x%X", *mask);
    f.push_back({"channel_mask", std::to_string(*mask), hex});
  } else {
    f.push_back({"channel_mask", "null", "none"});
  }
  return f;
}

// The fields of one pin's type; false when the type is not one this tool
// describes (the kind and subtype are still given).
std::vector<Field> TypeFields(const AM_MEDIA_TYPE& mt) {
  std::vector<Field> f;
  if (mt.majortype == MEDIATYPE_Video) {
    f.push_back(Str("kind", "video"));
    f.push_back(Str("subtype", SubtypeName(mt.subtype)));
    // The format block is read only when its type, pointer and size all agree. Otherwise the pin
    // keeps just its kind and subtype.
    if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
      VIDEOINFOHEADER vih;
      // Copying into a local structure means pbFormat need not be aligned for it.
      std::memcpy(&vih, mt.pbFormat, sizeof vih);
      f.push_back(Num("width", vih.bmiHeader.biWidth));
      // The height keeps its sign, which tells the row order of an RGB bitmap: positive is
      // bottom-up, negative top-down.
      f.push_back(Num("height", vih.bmiHeader.biHeight));
      f.push_back(Num("bit_count", vih.bmiHeader.biBitCount));
      f.push_back(Num("image_size", vih.bmiHeader.biSizeImage));
      // This is in units of 100 ns, so 400000 means 25 frames a second.
      f.push_back(Num("avg_time_per_frame", vih.AvgTimePerFrame));
    }
  } else if (mt.majortype == MEDIATYPE_Audio) {
    f.push_back(Str("kind", "audio"));
    f.push_back(Str("subtype", SubtypeName(mt.subtype)));
    if (mt.formattype == FORMAT_WaveFormatEx && mt.pbFormat && mt.cbFormat >= sizeof(WAVEFORMATEX)) {
      WAVEFORMATEX w;
      std::memcpy(&w, mt.pbFormat, sizeof w);
      std::optional<DWORD> mask;
      // The tag alone does not prove that the longer structure is there, so the size is tested
      // too. If the block is too short, the mask stays unset and is shown as none.
      if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE && mt.cbFormat >= sizeof(WAVEFORMATEXTENSIBLE)) {
        WAVEFORMATEXTENSIBLE x;
        std::memcpy(&x, mt.pbFormat, sizeof x);
        mask = x.dwChannelMask;
      }
      for (Field& field : WaveFields(w, mask)) f.push_back(std::move(field));
    }
  } else {
    f.push_back(Str("kind", "other"));
    f.push_back(Str("majortype", GuidText(mt.majortype)));
  }
  return f;
}

bool IsInteger(const std::string& v) {
  const size_t sign = !v.empty() && v[0] == '-' ? 1 : 0;
  // The size test refuses an empty string and a lone "-", neither of which has a digit.
  return v.size() > sign && v.find_first_not_of("0123456789", sign) == std::string::npos;
}

// An integer, or one with a fraction ("25.000").
bool IsNumber(const std::string& v) {
  // Both sides of the dot need digits, so "25." and ".5" are not numbers. The last test refuses
  // "1.-5", whose fraction IsInteger alone would accept.
  const size_t dot = v.find('.');
  return dot == std::string::npos ? IsInteger(v)
                                  : IsInteger(v.substr(0, dot)) && IsInteger(v.substr(dot + 1)) && v[dot + 1] != '-';
}

// A track's fields as the filter gives them, numbers as numbers, the
// durations in seconds, enabled as a truth value and an empty pin as none.
std::vector<Field> TrackFieldsOf(const TrackFields& t) {
  std::vector<Field> f;
  for (const auto& [key, value] : t.fields) {
    // The integer test comes first because std::stoll throws on text that is not a number. A
    // duration that fails it goes on to the later branches and keeps its key without "_seconds".
    if ((key == "duration" || key == "missing_duration") && IsInteger(value)) {
      const std::string seconds = SecondsText(std::stoll(value), 3);
      f.push_back({key + "_seconds", seconds, seconds + " s"});
    } else if (key == "enabled") {
      f.push_back({key, value == "1" ? "true" : "false", value == "1" ? "yes" : "no"});
    } else if (key == "pin") {
      // Pins are handled before the number test, so a pin name made of digits would still be a
      // JSON string.
      f.push_back(value.empty() ? Field{key, "null", "none"} : Str(key, value));
    } else if (IsNumber(value)) {
      f.push_back({key, value, value});
    } else {
      f.push_back(Str(key, value));
    }
  }
  return f;
}

std::string JsonObject(const std::vector<Field>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += JsonString(fields[i].key) + ": " + fields[i].json;
  }
  return out + "}";
}

std::string TextLine(const std::vector<Field>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].key + " " + fields[i].text;
  }
  return out;
}

}  // namespace

int RunInfo(const Options& o) {
  ComPtr<IBaseFilter> source;
  if (int rc = OpenSource(o, &source); rc != kExitOk) return rc;

  // This stays 0, and is printed as such, when the filter offers no IMediaSeeking.
  REFERENCE_TIME duration = 0;
  ComPtr<IMediaSeeking> seeking;
  if (SUCCEEDED(source.As(IID_IMediaSeeking, &seeking))) seeking->GetDuration(&duration);

  struct PinInfo {
    std::string name;
    std::vector<Field> fields;
  };
  std::vector<PinInfo> pins;
  for (const ComPtr<IPin>& pin : PinsOf(source.Get())) {
    PinInfo p{PinName(pin.Get()), {}};
    AM_MEDIA_TYPE mt{};
    // A pin that gives no media type is still listed, by its name alone.
    if (FirstMediaType(pin.Get(), &mt)) {
      p.fields = TypeFields(mt);
      // TypeFields has copied all it needs into strings by now, so the format block can be
      // released.
      FreeMediaTypeFields(&mt);
    }
    pins.push_back(std::move(p));
  }

  std::vector<std::vector<Field>> tracks;
  for (const TrackFields& t : TracksOf(source.Get())) tracks.push_back(TrackFieldsOf(t));
  NoteLosses(source.Get());

  std::optional<std::vector<Field>> sourceAudio;
  ComPtr<IQTSrcProperties> props;
  if (SUCCEEDED(source.As(IID_IQTSrcProperties, &props))) {
    WAVEFORMATEX w{};
    // Only S_OK counts, since SUCCEEDED would also let through success codes such as S_FALSE. A
    // sample rate of 0 is treated as no format.
    if (props->GetProperty(QTSRC_PROP_SOURCE_AUDIO_FORMAT, &w) == S_OK && w.nSamplesPerSec != 0)
      sourceAudio = WaveFields(w, std::nullopt);
    // This relies on WaveFields adding channel_mask last, with or without a mask. A field added
    // after it there would be the one dropped here.
    if (sourceAudio) sourceAudio->pop_back();  // the record has no channel mask
  }

  if (o.json) {
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + string.
    std::string out = "{";
    out += JsonString("file") + ": " + JsonString(o.file);
    // Seven decimals show the duration exactly, because one unit is 100 ns.
    out += ", \"duration_seconds\": " + SecondsText(duration, 7);
    out += ", \"duration\": " + std::to_string(duration);
    out += ", \"pins\": [";
    for (size_t i = 0; i < pins.size(); ++i) {
      std::vector<Field> f = pins[i].fields;
      f.insert(f.begin(), Str("name", pins[i].name));
      out += (i ? ", " : "") + JsonObject(f);
    }
    out += "], \"source_audio_format\": " + (sourceAudio ? JsonObject(*sourceAudio) : std::string("null"));
    // The movie's tracks last, after what the pins deliver.
    out += ", \"tracks\": [";
    for (size_t i = 0; i < tracks.size(); ++i) out += (i ? ", " : "") + JsonObject(tracks[i]);
    out += "]}\n";
    // The text goes out through fputs because printf would take a percent sign in a file name as a
    // conversion.
    std::fputs(out.c_str(), stdout);
    return kExitOk;
  }
  std::printf("file          %s\n", o.file.c_str());
  std::printf("duration      %s s (%lld)\n", SecondsText(duration).c_str(), static_cast<long long>(duration));
  for (const std::vector<Field>& t : tracks) {
    // "track 1: id 1, kind video, ...": the number leads.
    const bool numbered = !t.empty() && t[0].key == "track";
    // Taking begin() + 1 needs a first element, which numbered guarantees. The temporary strings
    // last until printf returns, so their c_str() pointers hold for the call.
    std::printf("track         %s%s%s\n", numbered ? t[0].text.c_str() : "", numbered ? ": " : "",
                TextLine(numbered ? std::vector<Field>(t.begin() + 1, t.end()) : t).c_str());
  }
  for (const PinInfo& p : pins) std::printf("pin           %s: %s\n", p.name.c_str(), TextLine(p.fields).c_str());
  std::printf("source audio  %s\n", sourceAudio ? TextLine(*sourceAudio).c_str() : "none");
  return kExitOk;
}

}  // namespace vxqt::host::tool
