// What the vxqt commands share: error lines, the pins and types of a filter,
// and the source filter opened for a movie.
#include "host/tool/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "host/tool/hresult_text.h"
#include "host/tool/source_finder.h"
#include "platform/com.h"
#include "platform/error_info.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "qtsrc/IQTSrc.h"

namespace vxqt::host::tool {

// Opens the source filter for a movie and turns what it reports into text for the user. OpenSource
// creates the filter, sets its properties and loads the file, in that order. The filter then hands
// out its track table as text, which TracksOf parses into records that MissingText, NoteLosses and
// StreamFailureReason read by key. Errors reach stderr at once through Fail, while warnings gather
// in a list until PrintNotes writes them.
int Fail(const std::string& what, const std::string& subject, HRESULT hr, const std::string& reason) {
  std::fprintf(stderr, "vxqt: %s %s: %s%s%s\n", what.c_str(), subject.c_str(), DescribeHresult(hr).c_str(),
               reason.empty() ? "" : ": ", reason.c_str());
  return kExitError;
}

void Warn(const std::string& text) { std::fprintf(stderr, "vxqt: %s\n", text.c_str()); }

namespace {
// Holds each text once, in order of first arrival. No lock guards it, so notes must not be added
// from two threads at once.
std::vector<std::string> g_notes;
}  // namespace

void Note(const std::string& text) {
  // The player opens the movie again to change its sound track.
  if (std::find(g_notes.begin(), g_notes.end(), text) == g_notes.end()) g_notes.push_back(text);
}

void PrintNotes() {
  for (const std::string& n : g_notes) Warn(n);
  g_notes.clear();
}

std::string TrackFields::Get(const std::string& key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return {};
}

// An empty list can mean that the filter lacks IQTSrcProperties or would not give the table, not
// only that the movie has no tracks.
std::vector<TrackFields> TracksOf(IBaseFilter* source) {
  std::vector<TrackFields> tracks;
  ComPtr<IQTSrcProperties> props;
  // This reference is the one keep gives back when it goes out of scope, so the caller's own count
  // is left as it was.
  source->AddRef();
  ComPtr<IBaseFilter> keep(source);
  if (FAILED(keep.As(IID_IQTSrcProperties, &props))) return tracks;
  char* text = nullptr;
  if (props->GetProperty(QTSRC_PROP_TRACKS, &text) != S_OK || !text) return tracks;
  const std::string table = text;
  // The filter allocated the text for the caller; with a copy in table it can be freed before the
  // parsing starts.
  CoTaskMemFree(text);
  size_t at = 0;
  // Each line is one track and each tab-separated piece one field: "id=1", tab, "kind=video" gives
  // a record of two fields. Empty lines add no record.
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    TrackFields t;
    for (size_t f = at; f < end;) {
      size_t tab = table.find('\t', f);
      // The search runs over the whole table, so a tab found in a later line is pulled back to
      // this line's end. Without that, a track's last field would swallow the start of the next
      // track.
      if (tab == std::string::npos || tab > end) tab = end;
      const std::string field = table.substr(f, tab - f);
      // Only the first equals sign splits, so a value may contain more of them; a piece without
      // one is skipped.
      const size_t eq = field.find('=');
      if (eq != std::string::npos) t.fields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
      f = tab + 1;
    }
    if (!t.fields.empty()) tracks.push_back(std::move(t));
    at = end + 1;
  }
  return tracks;
}

std::string MissingText(const TrackFields& t) {
  const std::string missing = t.Get("samples_missing");
  const std::string where = ": the file ends at byte " + t.Get("file_bytes") + " of " + t.Get("bytes_needed");
  // Too little of the fragment's header is left to count what it held.
  if (missing.empty() && t.Get("last_fragment_cut") == "1") return "the last movie fragment was cut" + where;
  if (missing.empty()) return {};
  const std::string unit = t.Get("sample_unit");
  if (unit.empty())
    return missing + " of " + t.Get("samples") + " " + t.Get("kind") + " samples could not be read" + where;
  // Sound kept in chunks: what a listener lost is time.
  auto seconds = [&t](const char* key) {
    const std::string v = t.Get(key);
    // The fields count 100-ns units: a missing_duration of 15000000 reads "1.500 s", and an absent
    // field reads as zero.
    return SecondsText(v.empty() ? 0 : std::stoll(v), 3) + " s";
  };
  return seconds("missing_duration") + " of " + seconds("duration") + " of " + t.Get("kind") + " could not be read (" +
         missing + " of " + t.Get("samples") + (unit == "frame" ? " sample frames" : " packets") + ")" + where;
}

void NoteLosses(IBaseFilter* source) {
  for (const TrackFields& t : TracksOf(source)) {
    const std::string loss = t.Get("loss");
    // A track without a pin does not play, so its loss is not noted.
    if (!loss.empty() && !t.Get("pin").empty()) Note(t.Get("kind") + " track " + t.Get("id") + ": " + loss);
  }
}

MovieFileWatch::MovieFileWatch(const std::string& path) {
  // Non-blocking: a FIFO given as the movie must not hang the run here.
  m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  // When the open or the fstat fails, m_bytes stays 0 and CutShort has nothing to report.
  if (m_fd >= 0 && ::fstat(m_fd, &st) == 0) m_bytes = st.st_size;
}

MovieFileWatch::~MovieFileWatch() {
  if (m_fd >= 0) ::close(m_fd);
}

std::string MovieFileWatch::CutShort() const {
  struct stat st;
  // Asks the open descriptor, not the path, so another file renamed into its place is not taken
  // for a shortened one. A file that kept its size or grew gives an empty answer.
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || st.st_size >= m_bytes) return {};
  return "the movie was cut short while it was read: the file ends at byte " + std::to_string(st.st_size) + " of " +
         std::to_string(m_bytes);
}

std::string StreamFailureReason(IBaseFilter* source, const MovieFileWatch& watch) {
  for (const TrackFields& t : TracksOf(source)) {
    const std::string loss = t.Get("loss");
    // This depends on the wording of the filter's loss text: a loss without this phrase is passed
    // over, and the watch's own size check decides.
    if (loss.find("while it was read") != std::string::npos) return loss;
  }
  return watch.CutShort();
}

std::string SecondsText(REFERENCE_TIME t, int decimals) {
  char text[64];
  // REFERENCE_TIME counts 100-ns units, 1e7 to the second: 12345678 with 3 decimals gives "1.235".
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(t) / 1e7);
  return text;
}

std::string PinName(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return "?";
  // QueryPinInfo returns the filter with a reference added, which must be given back even though
  // only the name is wanted.
  if (info.pFilter) info.pFilter->Release();
  info.achName[MAX_PIN_NAME - 1] = 0;
  return vxqt::platform::Utf16ToUtf8(info.achName);
}

// Frees what the structure points to, not the structure itself. The cleared fields make a second
// call harmless.
void FreeMediaTypeFields(AM_MEDIA_TYPE* mt) {
  CoTaskMemFree(mt->pbFormat);
  mt->pbFormat = nullptr;
  mt->cbFormat = 0;
  if (mt->pUnk) mt->pUnk->Release();
  mt->pUnk = nullptr;
}

bool FirstMediaType(IPin* pin, AM_MEDIA_TYPE* mt) {
  ComPtr<IEnumMediaTypes> e;
  if (FAILED(pin->EnumMediaTypes(e.Out())) || !e) return false;
  AM_MEDIA_TYPE* got = nullptr;
  ULONG n = 0;
  if (e->Next(1, &got, &n) != S_OK || n != 1 || !got) return false;
  *mt = *got;  // takes over the format block and pUnk
  // Only the outer block is freed; the format block and pUnk now belong to *mt, and the caller
  // ends them with FreeMediaTypeFields.
  CoTaskMemFree(got);
  return true;
}

ProtectedFiles InputFiles(const Options& o) {
  ProtectedFiles inputs;
  inputs.Add(o.file, "the movie");
  inputs.AddMappedFiles("a module or library this process has loaded");
  inputs.Add(vxqt::platform::RegistryLocation(), "the registry");
  return inputs;
}

int OpenSource(const Options& o, ComPtr<IBaseFilter>* source) {
  HRESULT hr = CreateSourceFilter(o.file, o.module, source->Out());
  if (FAILED(hr)) {
    // Only these two codes come from loading the module or finding its export, so only then does
    // LastModuleError explain the failure.
    if (!o.module.empty() && (hr == CO_E_DLLNOTFOUND || hr == CO_E_ERRORINDLL))
      return Fail("cannot load module", o.module + " (" + LastModuleError() + ")", hr);
    return Fail("no source filter for", o.file, hr, o.module.empty() ? RegistryFailureReason(o.file, hr) : "");
  }
  if (o.noDownmix) {
    ComPtr<IQTSrcProperties> props;
    hr = source->As(IID_IQTSrcProperties, &props);
    if (SUCCEEDED(hr)) {
      int32_t off = 0;
      hr = props->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, &off);
    }
    if (FAILED(hr)) return Fail("cannot turn the stereo down-mix off for", o.file, hr);
  }
  if (o.soundTrack != 0) {
    ComPtr<IQTSrcProperties> props;
    hr = source->As(IID_IQTSrcProperties, &props);
    int32_t id = o.soundTrack;
    // No movie is open yet, so CQTMovie::SetProperty refuses only a negative id here; whether the
    // id names a sound track is settled at the open.
    if (SUCCEEDED(hr)) hr = props->SetProperty(QTSRC_PROP_SOUND_TRACK, &id);
    if (FAILED(hr)) return Fail("cannot choose sound track " + std::to_string(id) + " of", o.file, hr);
  }
  ComPtr<IFileSourceFilter> fileSource;
  hr = source->As(IID_IFileSourceFilter, &fileSource);
  if (FAILED(hr)) return Fail("the source filter cannot open files for", o.file, hr);
  std::u16string name = vxqt::platform::Utf8ToUtf16(o.file);
  vxqt::platform::TakeErrorDescription();  // only this Load's reason counts
  hr = fileSource->Load(name.c_str(), nullptr);
  if (FAILED(hr)) return Fail("cannot load", o.file, hr, LoadFailureReason(o.file));
  // A video or sound track that cannot be played is said, not passed over.
  std::vector<std::string> said;
  for (const TrackFields& t : TracksOf(source->Get())) {
    const std::string kind = t.Get("kind"), status = t.Get("status");
    if ((kind == "video" || kind == "sound") && !status.empty() && status != "ok")
      Note(kind + " track " + t.Get("id") + ": " + status + "; it is not played");
    // A file cut short plays what it holds, and says what it lost.
    // (A cut fragment's header is the movie's: said once for all its tracks.)
    else if (std::string missing = MissingText(t);
             !missing.empty() && std::find(said.begin(), said.end(), missing) == said.end()) {
      Note(missing);
      said.push_back(missing);
    }
  }
  return kExitOk;
}

}  // namespace vxqt::host::tool
