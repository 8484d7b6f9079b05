#include "platform/linux/PulseAudioInput.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/MainLoop.h"

namespace qv {

// The connection and the capture, driven by the client library's threaded loop. Everything here is
// touched with the loop's lock held: by the loop's own thread, which holds it while it dispatches,
// and by the caller's thread, which takes it for the few calls it makes. The calls made under it
// only queue work for the loop, so the caller never waits on the server.
struct PulseAudioInput::Server {
  // One capture, asked for by `start` and ended by `stop` or a failure.
  struct Capture {
    Handlers handlers;
    pa_stream* stream = nullptr;
    bool started = false;
    unsigned channels = 1;
    // Captured frames not yet delivered as a whole block.
    std::vector<float> pending;
  };

  enum class Wait { none, retry, answer };

  pa_threaded_mainloop* loop = nullptr;
  pa_mainloop_api* api = nullptr;
  pa_context* context = nullptr;
  bool ready = false;
  bool connectQueued = false;
  // The pause before the next connection attempt, or the deadline of the attempt under way.
  pa_time_event* timer = nullptr;
  Wait waiting = Wait::none;
  double firstPause;
  double pause;
  std::unique_ptr<Capture> capture;

  // Holds the loop's lock for a scope, on a thread other than the loop's.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~Lock() { pa_threaded_mainloop_unlock(m_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* m_;
  };

  explicit Server(double first) : firstPause(first), pause(first) {
    loop = pa_threaded_mainloop_new();
    if (loop == nullptr) return;
    api = pa_threaded_mainloop_get_api(loop);
    pa_threaded_mainloop_set_name(loop, "qv-sound");
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
      return;
    }
    Lock lock(loop);
    queueConnect();
  }

  ~Server() {
    if (loop == nullptr) return;
    // With the loop's thread gone, what is left is this thread's alone.
    pa_threaded_mainloop_stop(loop);
    dropCapture();
    cancelTimer();
    dropContext();
    pa_threaded_mainloop_free(loop);
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string lastError() const {
    return pa_strerror(context != nullptr ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED);
  }

  void cancelTimer() {
    if (timer != nullptr) api->time_free(timer);
    timer = nullptr;
    waiting = Wait::none;
  }

  void setTimer(Wait what, double seconds) {
    cancelTimer();
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(seconds * PA_USEC_PER_SEC));
    timer = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
          auto* self = static_cast<Server*>(data);
          const Wait what = self->waiting;
          self->cancelTimer();
          if (what == Wait::retry) {
            self->connect();
          } else if (what == Wait::answer) {
            self->lost("the sound server did not answer", false);
          }
        },
        this);
    waiting = what;
  }

  // Connects on the loop's thread, soon; the caller's thread never does the work of connecting.
  void queueConnect() {
    if (connectQueued || context != nullptr) return;
    connectQueued = true;
    pa_mainloop_api_once(
        api,
        [](pa_mainloop_api*, void* data) {
          auto* self = static_cast<Server*>(data);
          self->connectQueued = false;
          self->connect();
        },
        this);
  }

  void connect() {
    if (context != nullptr) return;
    cancelTimer();
    context = pa_context_new(api, "Quorvane Voice");
    if (context == nullptr) {
      lost("no client context", false);
      return;
    }
    pa_context_set_state_callback(
        context, [](pa_context*, void* data) { static_cast<Server*>(data)->contextChanged(); }, this);
    // Starting a server of our own behind the user's back would only hide a broken setup.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      // Unless the state change has already said so.
      if (context != nullptr) lost(lastError(), false);
      return;
    }
    // A server that takes the connection but never answers would otherwise hold it forever.
    if (context != nullptr) setTimer(Wait::answer, connectTimeout);
  }

  void contextChanged() {
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
      cancelTimer();
      ready = true;
      pause = firstPause;
      if (capture && capture->stream == nullptr) openStream();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      lost(lastError(), ready);
    }
  }

  void dropContext() {
    ready = false;
    if (context == nullptr) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // The connection failed or went away. A capture still waiting for a connection that had been up
  // gets one more try at once: a server that restarted is usually back by then. Otherwise the
  // capture fails and the next attempt waits a little longer than the last.
  void lost(const std::string& why, bool wasUp) {
    cancelTimer();
    dropContext();
    if (capture && !capture->started && wasUp) {
      dropStream();
      queueConnect();
      return;
    }
    if (capture) failCapture("sound server: " + why);
    setTimer(Wait::retry, pause);
    pause = std::min(pause * 2, std::max(longestRetry, firstPause));
  }

  void openStream() {
    // Float samples, at the source's own rate and channel count, so the server converts nothing but
    // the sample format and the recorder resamples once.
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = 48000;
    spec.channels = 1;
    capture->stream = pa_stream_new(context, "Dictation", &spec, nullptr);
    if (capture->stream == nullptr) {
      failCapture("sound server: stream: " + lastError());
      return;
    }
    pa_stream_set_state_callback(
        capture->stream, [](pa_stream*, void* data) { static_cast<Server*>(data)->streamChanged(); }, this);
    pa_stream_set_read_callback(
        capture->stream, [](pa_stream*, size_t, void* data) { static_cast<Server*>(data)->read(); }, this);
    // The server's default fragment can hold seconds of audio, which would arrive late and be cut
    // off when the key is let go; ask for about 20 ms (at 48 kHz mono, less at higher channel counts).
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_FIX_RATE |
                                                      PA_STREAM_FIX_CHANNELS);
    if (pa_stream_connect_record(capture->stream, nullptr, &attr, flags) < 0)
      failCapture("sound server: record: " + lastError());
  }

  void streamChanged() {
    if (!capture || capture->stream == nullptr) return;
    const pa_stream_state_t state = pa_stream_get_state(capture->stream);
    if (state == PA_STREAM_READY) {
      const pa_sample_spec* spec = pa_stream_get_sample_spec(capture->stream);
      capture->started = true;
      capture->channels = spec->channels;
      capture->pending.reserve(4 * blockFrames * spec->channels);
      if (capture->handlers.started)
        capture->handlers.started({static_cast<double>(spec->rate), spec->channels});
    } else if (!PA_STREAM_IS_GOOD(state)) {
      failCapture("sound server: record: " + lastError());
    }
  }

  // Moves what the server captured into whole blocks.
  void read() {
    if (!capture || capture->stream == nullptr) return;
    pa_stream* stream = capture->stream;
    const size_t frameBytes = sizeof(float) * capture->channels;
    std::vector<float>& pending = capture->pending;
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      // A hole (data missing on the server side) has no samples to hand on.
      if (data != nullptr) {
        const auto* first = static_cast<const float*>(data);
        pending.insert(pending.end(), first, first + bytes / frameBytes * capture->channels);
      }
      pa_stream_drop(stream);
    }
    const size_t blockValues = blockFrames * capture->channels;
    size_t at = 0;
    for (; pending.size() - at >= blockValues; at += blockValues)
      if (capture->handlers.block) capture->handlers.block(pending.data() + at, blockFrames);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void dropStream() {
    if (!capture || capture->stream == nullptr) return;
    pa_stream_set_state_callback(capture->stream, nullptr, nullptr);
    pa_stream_set_read_callback(capture->stream, nullptr, nullptr);
    pa_stream_disconnect(capture->stream);
    pa_stream_unref(capture->stream);
    capture->stream = nullptr;
    capture->started = false;
    capture->pending.clear();
  }

  void dropCapture() {
    dropStream();
    capture.reset();
  }

  // Ends the capture and says why; nothing of it is called afterwards.
  void failCapture(const std::string& why) {
    auto failed = std::move(capture->handlers.failed);
    dropCapture();
    if (failed) failed(why);
  }
};

PulseAudioInput::PulseAudioInput(double firstPause) : server_(std::make_unique<Server>(firstPause)) {}

PulseAudioInput::~PulseAudioInput() = default;

void PulseAudioInput::start(Handlers handlers) {
  if (server_->loop == nullptr) {
    if (handlers.failed) handlers.failed("sound server: no client loop");
    return;
  }
  Server::Lock lock(server_->loop);
  server_->dropCapture();
  server_->capture = std::make_unique<Server::Capture>();
  server_->capture->handlers = std::move(handlers);
  if (server_->ready) {
    server_->openStream();
  } else if (server_->context == nullptr) {
    // Waiting out a pause after a failure: someone wants to record now, so try now.
    server_->cancelTimer();
    server_->queueConnect();
  }
  // Otherwise a connection attempt is under way; the capture starts when it is up.
}

void PulseAudioInput::stop() {
  if (server_->loop == nullptr) return;
  Server::Lock lock(server_->loop);
  server_->dropCapture();
}

bool PulseAudioInput::connected() const {
  if (server_->loop == nullptr) return false;
  Server::Lock lock(server_->loop);
  return server_->ready;
}

void PulseAudioInput::requestAccess(std::function<void(bool)> done) {
  mainLoop().post([done = std::move(done)] { done(true); });
}

}  // namespace qv
