#include "quicktime/engine/decode/video_drawer.h"

#include <sys/resource.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <cstring>

#include "platform/touch_count.h"
#include "quicktime/engine/core/model.h"

namespace vxqt::engine::decode {

namespace {
// Above this a sample is not a picture but a hostile size; the parser has
// already checked it against the file.
constexpr size_t kMaxSampleBytes = size_t(512) << 20;

// Codecs whose "skip non-reference frames" drops only pictures that no other
// picture is predicted from, so every other picture decodes exactly as it
// would with none dropped.
bool SkipsOnlyUnreferenced(const VideoCodecChoice& choice) {
  switch (choice.id) {
    case AV_CODEC_ID_H264:        // nal_ref_idc 0
    case AV_CODEC_ID_MPEG4:       // B-VOPs
    case AV_CODEC_ID_MPEG1VIDEO:  // B-pictures
    case AV_CODEC_ID_MPEG2VIDEO:
      return true;
    case AV_CODEC_ID_HEVC: {
      // HEVC's "_N" pictures are unreferenced only within their temporal
      // sub-layer: with one sub-layer (hvcC's numTemporalLayers, byte 21) that
      // is every picture; an unknown count or several, none is skipped.
      const auto& c = choice.extradata;
      return c.size() > 22 && c[0] == 1 && ((c[21] >> 3) & 7) == 1;
    }
    default:
      return false;
  }
}

// Pictures from this size on are decoded ahead while playing in order: there
// converting and copying a frame takes long enough to starve the decoder.
constexpr int64_t kAheadPixels = int64_t(640) * 360;

// How many pictures the samples reorder: over each sample and the 16 before
// it in decode order (the most an H.264 picture buffer holds), the count of
// those shown after it. `samples` are (display time, index) in decode order.
int ReorderDepthOf(const std::vector<std::pair<int64_t, uint32_t>>& samples) {
  constexpr size_t kWindow = 16;
  int depth = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    int later = 0;
    for (size_t j = i > kWindow ? i - kWindow : 0; j < i; ++j) later += samples[j].first > samples[i].first;
    depth = std::max(depth, later);
  }
  return depth;
}

// Pictures of more bytes are let go of once drawn (VideoDrawer::Draw).
constexpr int kLetGoBytes = 64 << 20;
}  // namespace


VideoDrawer::~VideoDrawer() {
  m_ahead.Stop();
  av_buffer_unref(&m_pending);
}

std::unique_ptr<VideoDrawer> VideoDrawer::Create(std::unique_ptr<VideoSampleSource> source,
                                                     const VideoCodecChoice& choice, int codedWidth,
                                                     int codedHeight) {
  std::vector<VideoDescription> one(1);
  one[0].choice = choice;
  one[0].width = codedWidth;
  one[0].height = codedHeight;
  return Create(std::move(source), std::move(one));
}

std::unique_ptr<VideoDrawer> VideoDrawer::Create(std::unique_ptr<VideoSampleSource> source,
                                                     std::vector<VideoDescription> descriptions) {
  if (!source || source->SampleCount() == 0) return nullptr;
  if (source->SampleCount() > UINT32_MAX) return nullptr;
  std::unique_ptr<VideoDrawer> r(new (std::nothrow) VideoDrawer());
  if (!r) return nullptr;
  r->m_descriptions = std::move(descriptions);
  // Writers that give each chunk a description of its own repeat one: a
  // decoder reopened for each would cost its opening per sample.
  const auto& all = r->m_descriptions;
  for (size_t i = 0; i < all.size(); ++i) {
    size_t first = 0;
    while (all[first].choice != all[i].choice || all[first].width != all[i].width || all[first].height != all[i].height)
      ++first;  // ends at i at the latest
    r->m_decoderOf.push_back(uint32_t(first + 1));
  }
  r->m_source = std::move(source);
  if (!r->DescriptionOf(0)) return nullptr;
  const VideoSampleSource* src = r->m_source.get();
  r->m_frame.reset(av_frame_alloc());
  r->m_shown.reset(av_frame_alloc());
  r->m_held.reset(av_frame_alloc());
  if (!r->m_frame || !r->m_shown || !r->m_held) return nullptr;
  size_t n = src->SampleCount();
  size_t maxSize = 0;
  r->m_displayOrder.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    r->m_displayOrder.emplace_back(src->DisplayTime(i), uint32_t(i));
    if (src->IsSync(i)) r->m_syncSamples.push_back(uint32_t(i));
    // A size the file cannot hold is a sample that is never read (and never
    // sizes the buffers).
    if (src->SampleSize(i) <= src->SourceBytes()) maxSize = std::max<size_t>(maxSize, src->SampleSize(i));
  }
  r->m_reorderDepth = ReorderDepthOf(r->m_displayOrder);  // still in decode order
  if (!r->OpenFor(src->DescriptionIndex(0))) return nullptr;
  // Stable: samples sharing a display time keep their decode order, and the
  // last of them is the one displayed.
  std::stable_sort(r->m_displayOrder.begin(), r->m_displayOrder.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (maxSize == 0 || maxSize > kMaxSampleBytes) return nullptr;
  r->m_poolSize = maxSize + AV_INPUT_BUFFER_PADDING_SIZE;
  r->m_pool.reset(av_buffer_pool_init(r->m_poolSize, av_buffer_alloc));
  if (!r->m_pool) return nullptr;
  return r;
}

const VideoDescription* VideoDrawer::DescriptionOf(size_t index) const {
  const uint32_t d = m_source->DescriptionIndex(index);
  if (d < 1 || d > m_descriptions.size()) return nullptr;
  const VideoDescription& desc = m_descriptions[d - 1];
  return desc.choice.id == AV_CODEC_ID_NONE ? nullptr : &desc;
}

bool VideoDrawer::SwitchPending() const {
  return m_nextFeed < m_source->SampleCount() && !BeyondDrain(m_nextFeed) &&
         DecoderOf(m_source->DescriptionIndex(m_nextFeed)) != m_openDesc;
}

bool VideoDrawer::OpenFor(uint32_t descIndex) {
  if (descIndex < 1 || descIndex > m_descriptions.size()) return false;
  const VideoDescription& d = m_descriptions[descIndex - 1];
  VideoDecoder fresh;
  if (d.choice.id == AV_CODEC_ID_NONE || !fresh.Open(d.choice, d.width, d.height, m_reorderDepth)) return false;
  m_decoder = std::move(fresh);
  m_openDesc = DecoderOf(descIndex);
  m_skipExact = SkipsOnlyUnreferenced(d.choice);
  // Decoding ahead holds pictures of its own: only where the budget has room for them.
  const int64_t held = (m_decoder.frameThreads() ? m_decoder.threads() * kPicturesPerThread : 1) + kKeptPictures;
  m_aheadWorth = m_decoder.threads() > 1 && int64_t(d.width) * d.height >= kAheadPixels &&
                 VideoDecoder::PictureBytes(d.choice, d.width, d.height) * held <= VideoDecoder::kPicturesInFlightBytes;
  return true;
}

int64_t VideoDrawer::DisplayedSample(int64_t mediaTime) const {
  auto it = std::upper_bound(m_displayOrder.begin(), m_displayOrder.end(), mediaTime,
                             [](int64_t t, const auto& e) { return t < e.first; });
  if (it == m_displayOrder.begin()) return -1;
  return int64_t(std::prev(it)->second);
}

size_t VideoDrawer::SyncFor(size_t target) const {
  if (m_syncSamples.empty()) return 0;
  auto it = std::upper_bound(m_syncSamples.begin(), m_syncSamples.end(), uint32_t(target));
  if (it == m_syncSamples.begin()) return 0;
  --it;
  // An open GOP's leading pictures follow their sync sample in decode order
  // but show before it and need the GOP before: start one sync further back.
  int64_t shows = m_source->DisplayTime(target);
  while (it != m_syncSamples.begin() && m_source->DisplayTime(*it) > shows) --it;
  return *it;
}

bool VideoDrawer::FeedNext() {
  if (m_pendingSend) {
    int r = m_decoder.Send(m_pending, m_pendingSize, m_pendingPts, m_pendingKey);
    if (r == AVERROR(EAGAIN)) return true;
    av_buffer_unref(&m_pending);
    m_pendingSend = false;
    if (r < 0 && OutOfMemory(r)) return Exhausted();
    if (r < 0) NoteUndecodable();
    return true;  // errors in one packet are the decoder's to conceal
  }
  if (m_nextFeed >= m_source->SampleCount() || BeyondDrain(m_nextFeed)) {
    if (m_decoder.draining()) return false;
    m_decoder.SendDrain();
    return true;
  }
  if (!DescriptionOf(m_nextFeed)) {
    ++m_nextFeed;  // a description nothing decodes: its samples are passed over
    return true;
  }
  if (SwitchPending()) {
    // Another description from here: the frames of this one come out first,
    // then DecodeTo opens the decoder anew at the end of the drain.
    if (!m_decoder.draining()) m_decoder.SendDrain();
    return true;
  }
  size_t i = m_nextFeed++;
  m_feedFrontier = std::max<size_t>(m_feedFrontier, m_nextFeed);
  uint32_t size = m_source->SampleSize(i);
  if (size == 0 || size + AV_INPUT_BUFFER_PADDING_SIZE > m_poolSize) return true;  // skip
  AVBufferRef* buf = av_buffer_pool_get(m_pool.get());
  if (!buf) return false;
  if (!m_source->ReadSample(i, buf->data)) {
    av_buffer_unref(&buf);
    return true;
  }
  std::memset(buf->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  int64_t pts = m_source->DisplayTime(i);
  bool key = m_source->IsSync(i);
  if (m_skipExact) m_decoder.SkipNonReference(pts < m_skipBefore.load(std::memory_order_relaxed));
  int r = m_decoder.Send(buf, int(size), pts, key);
  if (r == AVERROR(EAGAIN)) {
    m_pending = buf;
    m_pendingSize = int(size);
    m_pendingPts = pts;
    m_pendingKey = key;
    m_pendingSend = true;
    return true;
  }
  av_buffer_unref(&buf);
  if (r < 0 && OutOfMemory(r)) return Exhausted();
  if (r < 0) NoteUndecodable();
  return true;
}

void VideoDrawer::NoteUndecodable() {
  if (m_nextFeed >= m_feedFrontier) m_source->NoteUndecodable();
}

bool VideoDrawer::OutOfMemory(int error) const {
  // A picture larger than its description would take memory the movie does
  // not declare.
  if (error == AVERROR(ENOMEM) || m_decoder.refusedLarger()) return true;
  // Some decoders report a picture they could not allocate as damaged
  // data: under an address-space limit, a refused packet while a few
  // pictures' worth cannot be had is the memory's fault, not the packet's.
  // (Without a limit, memory does not run out as a failed allocation.)
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const AVCodecContext* c = m_decoder.context();
  const size_t picture = c && c->width > 0 && c->height > 0 ? size_t(c->width) * size_t(c->height) * 4 : 0;
  if (picture == 0) return false;
  void* probe = av_malloc(std::min(4 * picture, size_t(64) << 20));
  if (!probe) return true;
  av_free(probe);
  return false;
}

bool VideoDrawer::Exhausted() {
  // Out of memory is no damaged packet: starting again from the key frame
  // for every later picture would only fail again, each time slower.
  m_outOfMemory = true;
  return false;
}

int VideoDrawer::PullFrame(AVFrame* frame) {
  // A bounded number of steps: every sample is sent once and the drain ends it.
  size_t budget = 4 * (m_source->SampleCount() + 16);
  while (budget-- > 0) {
    int r = m_decoder.Receive(frame);
    if (r == AVERROR(EAGAIN)) {
      if (!FeedNext()) break;
      continue;
    }
    // The drain before another description: on with a decoder for it.
    if (r == AVERROR_EOF && SwitchPending() && OpenFor(m_source->DescriptionIndex(m_nextFeed))) continue;
    // A packet that decoded to an error (frame threads report it here): a
    // damaged picture, not the end; the decoder goes on with the next.
    if (r < 0 && r != AVERROR_EOF && r != AVERROR(ENOMEM)) {
      if (!OutOfMemory(r)) {
        NoteUndecodable();
        continue;
      }
      Exhausted();
      return AVERROR(ENOMEM);
    }
    return r;
  }
  return AVERROR(EAGAIN);
}

int VideoDrawer::NextFrame(AVFrame* frame) {
  if (!m_ahead.running()) return PullFrame(frame);
  int r = m_ahead.Take(frame);
  // Every frame made ahead has been taken: what comes next is stepped here.
  if (r != 0) m_ahead.Stop();
  return r;
}

void VideoDrawer::StartAhead() {
  if (!m_aheadWorth || m_ahead.running() || m_ended) return;
  m_ahead.Start([this](AVFrame* frame) { return PullFrame(frame); });
}

bool VideoDrawer::StartAt(size_t target) {
  m_ahead.Stop();
  m_skipBefore = INT64_MIN;
  av_buffer_unref(&m_pending);
  m_pendingSend = false;
  av_frame_unref(m_shown.get());
  av_frame_unref(m_held.get());
  m_haveShown = false;
  m_shownDropped = false;
  m_haveHeld = false;
  m_shownPts = INT64_MIN;
  m_endReached = false;
  m_nextFeed = SyncFor(target);
  m_drainAfter = kNoDrain;
  // The decoder of the description the start is coded with: a flush when it
  // is already open for it (or its samples are passed over), else a new one.
  const uint32_t desc = m_source->DescriptionIndex(m_nextFeed);
  if (DecoderOf(desc) != m_openDesc && DescriptionOf(m_nextFeed)) {
    if (!OpenFor(desc)) return false;
  } else if (m_started || m_decoder.draining()) {
    m_decoder.Flush();
  }
  m_started = true;
  m_ended = false;
  // A decoder without frame threads gives the target at once anyway.
  const AVCodecContext* c = m_decoder.context();
  if (!m_jumpPlayedOn && c && (c->active_thread_type & FF_THREAD_FRAME) && c->thread_count > 1) m_drainAfter = target;
  m_jumpPlayedOn = false;  // until a draw plays on from here
  return DecodeTo(target);
}

bool VideoDrawer::DecodeTo(size_t target) {
  const int64_t want = m_source->DisplayTime(target);
  // Pictures come out in display order and the next one shown is at `want`
  // or later (an earlier one starts again): those before it are never shown.
  if (want > m_skipBefore.load()) m_skipBefore = want;
  // The picture the decoder gave past the one wanted before: no other lies
  // between, so it is shown once its time comes and not before.
  if (m_haveHeld) {
    if (m_heldPts > want) return m_haveShown;
    av_frame_unref(m_shown.get());
    av_frame_move_ref(m_shown.get(), m_held.get());
    m_haveShown = true;
    m_shownDropped = false;
    m_haveHeld = false;
    m_shownPts = m_heldPts;
    if (m_shownPts >= want) return true;
  }
  // Every picture of the track has come out: the last one shown stays.
  if (m_endReached) return m_haveShown;
  // Bounded: no sample gives more than a frame or two.
  size_t budget = 2 * (m_source->SampleCount() + 16);
  while (budget-- > 0) {
    int r = NextFrame(m_frame.get());
    if (r == 0) {
      int64_t pts = m_frame->pts != AV_NOPTS_VALUE ? m_frame->pts : m_frame->best_effort_timestamp;
      if (pts <= want || !m_haveShown) {
        av_frame_unref(m_shown.get());
        av_frame_move_ref(m_shown.get(), m_frame.get());
        m_haveShown = true;
        m_shownDropped = false;
        m_shownPts = pts;
      } else {
        // The wanted picture never came (a damaged sample): the last one
        // before it is shown, and this one is kept for its own time, so
        // the samples between are not decoded again.
        av_frame_unref(m_held.get());
        av_frame_move_ref(m_held.get(), m_frame.get());
        m_haveHeld = true;
        m_heldPts = pts;
        return true;
      }
      if (pts >= want) return true;
      continue;
    }
    if (r == AVERROR(EAGAIN)) return m_haveShown;  // nothing more could be sent
    if (r == AVERROR(ENOMEM)) return Exhausted();
    m_ended = true;
    // Drained after the track's last sample: no picture comes after the
    // last one shown, whichever is wanted (samples that decode to nothing
    // are decoded once, not again for every picture after them). A drain
    // before that (a jump's) or a hard error: the next picture needs a
    // fresh start.
    m_endReached = r == AVERROR_EOF && m_nextFeed >= m_source->SampleCount() && !m_pendingSend;
    return m_haveShown;
  }
  return m_haveShown;
}

bool VideoDrawer::Draw(int64_t mediaTime, uint8_t* dst, int width, int height, int rowBytes,
                         Orientation orientation) {
  if (m_outOfMemory) return false;
  int64_t d = DisplayedSample(mediaTime);
  if (d < 0) d = m_displayOrder.front().second;  // before the first picture: show the first
  size_t target = size_t(d);
  int64_t want = m_source->DisplayTime(target);
  bool ok;
  if (m_haveShown && m_shownPts == want) {
    ok = true;  // the same picture again
  } else if (BeyondDrain(target)) {
    // Playing on from a drained jump (the picture after it, from the same
    // sync sample): the next jumps are played on from too, most likely, and
    // keep their decoder going.
    if (want > m_shownPts && SyncFor(target) <= m_drainAfter) m_jumpPlayedOn = true;
    ok = StartAt(target);
  } else if (!m_started || want < m_shownPts || (m_ended && !m_endReached)) {
    ok = StartAt(target);
  } else {
    size_t sync = SyncFor(target);
    if (sync > m_nextFeed) {
      ok = StartAt(target);
    } else {
      // Playing on: the frames after this one are decoded meanwhile.
      m_jumpPlayedOn = true;
      ok = DecodeTo(target);
      if (ok) StartAhead();
    }
  }
  if (!ok || !m_haveShown) return false;
  // The picture was let go of once drawn: decoded again to be drawn again.
  if (m_shownDropped && (!StartAt(target) || !m_haveShown || m_shownDropped)) return false;
  const bool drawn = DrawShown(dst, width, height, rowBytes, orientation);
  // A picture of this size held until the next is decoded is a second one
  // in memory beside the world and the media sample (at 8K, 135 MiB each):
  // let go of once drawn; the world holds it.
  const int bytes = av_image_get_buffer_size(AVPixelFormat(m_shown->format), m_shown->width, m_shown->height, 1);
  if (bytes > kLetGoBytes) {
    av_frame_unref(m_shown.get());
    m_shownDropped = true;
  }
  return drawn;
}

bool VideoDrawer::DrawShown(uint8_t* dst, int width, int height, int rowBytes, Orientation orientation) {
  if (orientation.identity()) return m_converter.Convert(m_shown.get(), dst, width, height, rowBytes);
  // Turned: the upright picture at the size that turns into the world, then
  // every pixel to its place.
  const int w = orientation.transpose ? height : width;
  const int h = orientation.transpose ? width : height;
  m_turned.resize(size_t(w) * h * 4);
  if (!m_converter.Convert(m_shown.get(), m_turned.data(), w, h, w * 4)) return false;
  // Along a row of the upright picture the place in the world moves by one
  // pixel, or by one row when turned; each row starts where its first pixel goes.
  const ptrdiff_t step = orientation.transpose ? (orientation.flipY ? -ptrdiff_t(rowBytes) : rowBytes)
                                               : (orientation.flipX ? -4 : 4);
  const uint8_t* src = m_turned.data();
  for (int y = 0; y < h; ++y, src += size_t(w) * 4) {
    int ox = orientation.transpose ? y : 0;
    int oy = orientation.transpose ? 0 : y;
    if (orientation.flipX) ox = width - 1 - ox;
    if (orientation.flipY) oy = height - 1 - oy;
    uint8_t* out = dst + ptrdiff_t(oy) * rowBytes + ptrdiff_t(ox) * 4;
    for (int x = 0; x < w; ++x, out += step) std::memcpy(out, src + size_t(x) * 4, 4);
  }
  VXQT_TOUCH(kCopied, size_t(w) * h * 4);
  return true;
}

}  // namespace vxqt::engine::decode
