// Drawing: offscreen graphics worlds over the caller's memory, and the frame
// displayed at the movie's current time drawn into the world the movie is
// set to.
//
// Locks: the table of live graphics worlds has its own mutex, taken only to
// look a world up; a movie's drawing state is guarded by MovieObject::lock.
#include <mutex>

#include "quicktime/QuickTime.h"
#include "quicktime/engine/core/handle_table.h"
#include "quicktime/engine/core/objects.h"
#include "quicktime/engine/decode/codec_map.h"
#include "quicktime/engine/decode/video_drawer.h"
#include "quicktime/engine_api.h"

struct OpaqueGDevice {};

struct OpaqueGWorld {
  uint32_t pixelFormat = 0;
  Rect bounds{};
  uint8_t* pixels = nullptr;
  int32_t rowBytes = 0;
  int width = 0;
  int height = 0;
  OpaqueGDevice device;
  OpaqueGDevice* devicePtr = &device;  // GDHandle points here
};

namespace vxqt::engine {

namespace {

// Larger worlds than this are refused: no frame is bigger.
constexpr int kMaxWorldDimension = ParseLimits::kMaxFrameDimension;

// Lives as long as the engine is loaded.
HandleTable<OpaqueGWorld> g_worlds;

std::shared_ptr<OpaqueGWorld> FindWorld(GWorldPtr world) { return world == nullptr ? nullptr : g_worlds.Find(world); }

struct WorldView {
  uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int rowBytes = 0;
};

bool LookUpWorld(GWorldPtr handle, WorldView* view) {
  auto world = FindWorld(handle);
  if (!world) return false;
  view->pixels = world->pixels;
  view->width = world->width;
  view->height = world->height;
  view->rowBytes = world->rowBytes;
  return true;
}

// A video track's samples as the drawer reads them.
class TrackSamples final : public decode::VideoSampleSource {
 public:
  TrackSamples(std::shared_ptr<const MovieModel> model, TrackObject* track, std::shared_ptr<const ByteSource> bytes)
      : m_model(std::move(model)), m_table(track->track->samples), m_bytes(std::move(bytes)), m_track(track) {}
  size_t SampleCount() const override { return m_table.Count(); }
  int64_t DisplayTime(size_t i) const override { return m_table.DisplayTime(i); }
  bool IsSync(size_t i) const override { return m_table.allSync || m_table.sync.empty() || m_table.sync[i]; }
  uint32_t SampleSize(size_t i) const override { return m_table.size[i]; }
  uint64_t SourceBytes() const override { return m_bytes->Size(); }
  bool ReadSample(size_t i, uint8_t* dst) override {
    if (m_bytes->ReadAt(m_table.offset[i], dst, m_table.size[i])) return true;
    // Samples past the file's end were counted when it was opened; one
    // inside it that cannot be read means the file was cut since.
    if (m_table.size[i] <= m_bytes->Size() && m_table.offset[i] <= m_bytes->Size() - m_table.size[i])
      m_track->readFailed.store(true);
    return false;
  }
  void NoteUndecodable() override { m_track->undecodable.fetch_add(1, std::memory_order_relaxed); }
  uint32_t DescriptionIndex(size_t i) const override { return m_table.descIndex.empty() ? 1 : m_table.descIndex[i]; }

 private:
  std::shared_ptr<const MovieModel> m_model;  // keeps m_table alive
  const SampleTable& m_table;
  std::shared_ptr<const ByteSource> m_bytes;
  TrackObject* m_track;  // owned by the movie, which outlives its drawer
};

// The decode layer's state of one movie (MovieObject::drawer).
struct DrawState {
  bool chosen = false;               // the track has been looked for
  const TrackModel* track = nullptr;  // first enabled, decodable video track
  TrackObject* object = nullptr;      // ... and its live state
  std::unique_ptr<decode::VideoDrawer> drawer;
  decode::Orientation orientation;   // from the track's and the movie's matrices
  bool dirty = true;                 // the picture must be drawn again
  MovieDrawingCompleteUPP drawn = nullptr;  // SetMovieDrawingCompleteProc
  long drawnRefCon = 0;
  bool drawnAlways = false;  // after every MoviesTask, not only after a draw
};

DrawState* StateOf(MovieObject& m) {
  if (!m.drawer) m.drawer = std::make_shared<DrawState>();
  return static_cast<DrawState*>(m.drawer.get());
}

// What the drawer needs of each of a track's descriptions (those in
// other files or of no known codec decode nothing).
std::vector<decode::VideoDescription> DescriptionsOf(const TrackModel& t) {
  std::vector<decode::VideoDescription> out(t.descriptions.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const SampleDescriptionModel& d = t.descriptions[i];
    if (d.dataIsExternal || d.kind != SampleDescriptionModel::Kind::kImage) continue;
    out[i].choice = decode::MapVideoCodec(d);
    out[i].width = d.image.width;
    out[i].height = d.image.height;
  }
  return out;
}

void ChooseTrack(MovieObject& m, DrawState* s) {
  s->chosen = true;
  for (size_t k = 0; k < m.model->tracks.size(); ++k) {
    const TrackModel& t = m.model->tracks[k];
    if (!t.IsVideo() || !m.tracks[k]->enabled || !m.tracks[k]->playable || t.descriptions.empty()) continue;
    size_t descIndex = t.samples.descIndex.empty() ? 1 : t.samples.descIndex[0];
    if (descIndex < 1 || descIndex > t.descriptions.size()) continue;
    auto descriptions = DescriptionsOf(t);
    if (descriptions[descIndex - 1].choice.id == AV_CODEC_ID_NONE) continue;
    auto drawer = decode::VideoDrawer::Create(std::make_unique<TrackSamples>(m.model, m.tracks[k].get(), m.bytes),
                                                  std::move(descriptions));
    if (!drawer) continue;
    s->track = &t;
    s->object = m.tracks[k].get();
    s->drawer = std::move(drawer);
    // The picture goes through the track's matrix, then the movie's.
    const int32_t* tm = t.matrix;
    const int32_t* mm = m.model->matrix;
    double ma = double(tm[0]) * mm[0] + double(tm[1]) * mm[3];
    double mb = double(tm[0]) * mm[1] + double(tm[1]) * mm[4];
    double mc = double(tm[3]) * mm[0] + double(tm[4]) * mm[3];
    double md = double(tm[3]) * mm[1] + double(tm[4]) * mm[4];
    s->orientation = decode::OrientationFromMatrix(ma, mb, mc, md);
    return;
  }
}

// memFullErr once the movie's decoder has run out of memory, ioErr once its
// file was cut while it is read: the frame in the world is then an old one,
// which a caller must not take for this one. *drew tells whether the world
// got a picture.
OSErr DrawNow(MovieObject& m, bool* drew) {
  DrawState* s = StateOf(m);
  if (s->drawer && s->drawer->outOfMemory()) return memFullErr;
  if (s->object && s->object->readFailed.load()) return ioErr;
  if (!s->dirty) return noErr;
  WorldView world;
  if (!LookUpWorld(m.gworld, &world) || world.width <= 0 || world.height <= 0) return noErr;
  if (!s->chosen) ChooseTrack(m, s);
  if (!s->drawer) return noErr;
  auto media = s->track->DisplayedMediaTime(m.currentTime, m.model->EffectiveTimeScale());
  if (!media) return noErr;  // an empty edit or outside the track: nothing to show
  // A picture that cannot be decoded is not retried on every task.
  *drew = s->drawer->Draw(*media, world.pixels, world.width, world.height, world.rowBytes, s->orientation);
  s->dirty = false;
  if (s->drawer->outOfMemory()) return memFullErr;
  return s->object->readFailed.load() ? ioErr : noErr;
}

}  // namespace

OSErr NewGWorldFromPtr(GWorldPtr* offscreenGWorld, uint32_t pixelFormat, const Rect* boundsRect, CTabHandle,
                       GDHandle, uint32_t, Ptr newBuffer, int32_t rowBytes) {
  if (!offscreenGWorld) return paramErr;
  *offscreenGWorld = nullptr;
  if (!boundsRect || !newBuffer) return paramErr;
  if (pixelFormat != k32BGRAPixelFormat) return unimpErr;
  auto w = std::make_shared<OpaqueGWorld>();
  w->pixelFormat = pixelFormat;
  w->bounds = *boundsRect;
  w->pixels = reinterpret_cast<uint8_t*>(newBuffer);
  w->rowBytes = rowBytes;
  int width = int(boundsRect->right) - boundsRect->left;
  int height = int(boundsRect->bottom) - boundsRect->top;
  // An empty rectangle makes a world that nothing is drawn into: its
  // memory's extent cannot be known, so it is never written.
  if (width > 0 && height > 0) {
    if (width > kMaxWorldDimension || height > kMaxWorldDimension) return paramErr;
    // Negative row bytes lay the rows upwards in memory from `newBuffer`,
    // the top row's start: a world over a picture stored bottom row first.
    if (rowBytes > -width * 4 && rowBytes < width * 4) return paramErr;
    w->width = width;
    w->height = height;
  }
  GWorldPtr h = w.get();
  g_worlds.Add(h, std::move(w));  // a live world's address is no other's key
  *offscreenGWorld = h;
  return noErr;
}

GDHandle GetGWorldDevice(GWorldPtr offscreenGWorld) {
  auto world = FindWorld(offscreenGWorld);
  return world ? &world->devicePtr : nullptr;
}

// Destroyed here, outside the table's lock, unless a draw still reads it.
void DisposeGWorld(GWorldPtr offscreenGWorld) {
  if (offscreenGWorld != nullptr) g_worlds.Remove(offscreenGWorld);
}

void SetMovieGWorld(Movie movie, CGrafPtr port, GDHandle gdh) {
  auto m = FindMovieOrFail(movie);
  if (!m) return;
  std::lock_guard<std::mutex> lock(m->lock);
  m->gworld = port;
  m->device = gdh;
  StateOf(*m)->dirty = true;
  SetMoviesError(noErr);
}

void SetMovieTimeValue(Movie movie, TimeValue newtime) {
  auto m = FindMovieOrFail(movie);
  if (!m) return;
  std::lock_guard<std::mutex> lock(m->lock);
  if (m->currentTime != newtime) StateOf(*m)->dirty = true;
  m->currentTime = newtime;
  SetMoviesError(noErr);
}

TimeValue GetMovieTime(Movie movie, TimeRecord* currentTime) {
  auto m = FindMovieOrFail(movie);
  if (!m) return 0;
  std::lock_guard<std::mutex> lock(m->lock);
  int64_t t = m->currentTime;
  if (currentTime) {
    currentTime->value.lo = uint32_t(uint64_t(t));
    currentTime->value.hi = int32_t(uint64_t(t) >> 32);
    currentTime->scale = TimeScale(m->model->EffectiveTimeScale());
    currentTime->base = nullptr;
  }
  SetMoviesError(noErr);
  return TimeValue(t);
}

OSErr UpdateMovie(Movie movie) {
  auto m = FindMovieOrFail(movie);
  if (!m) return invalidMovie;
  std::lock_guard<std::mutex> lock(m->lock);
  StateOf(*m)->dirty = true;
  SetMoviesError(noErr);
  return noErr;
}

void MoviesTask(Movie movie, int32_t) {
  if (!movie) return;  // QuickTime: null services every movie; none of ours plays by itself
  auto m = FindMovieOrFail(movie);
  if (!m) return;
  OSErr result = noErr;
  MovieDrawingCompleteUPP proc = nullptr;
  long refCon = 0;
  {
    std::lock_guard<std::mutex> lock(m->lock);
    bool drew = false;
    result = DrawNow(*m, &drew);
    const DrawState* s = StateOf(*m);
    if (s->drawn && (drew || s->drawnAlways)) {
      proc = s->drawn;
      refCon = s->drawnRefCon;
    }
  }
  // Outside the movie's lock: the procedure may call on the movie.
  if (proc) proc(movie, refCon);
  SetMoviesError(result);
}

void SetMovieDrawingCompleteProc(Movie movie, long flags, MovieDrawingCompleteUPP proc, long refCon) {
  auto m = FindMovieOrFail(movie);
  if (!m) return;
  std::lock_guard<std::mutex> lock(m->lock);
  DrawState* s = StateOf(*m);
  s->drawn = proc;
  s->drawnRefCon = refCon;
  s->drawnAlways = (flags & movieDrawingCallAlways) != 0;
  SetMoviesError(noErr);
}

}  // namespace vxqt::engine
