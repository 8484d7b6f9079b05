#include "platform/linux/PulseAudioInput.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/MainLoop.h"

namespace qv {

// One connection to the server, driven by a plain client loop. The loop and everything on it belong
// to one thread at a time: the caller's while connecting, the capture thread while recording, the
// caller's again once the capture thread has been joined. So the client library is never entered
// from two threads at once and needs no locking of its own.
struct PulseAudioInput::Session {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* deadline = nullptr;
  bool timedOut = false;

  // Wakes the capture thread's loop to end the capture.
  int wakeFd = -1;
  pa_io_event* wakeEvent = nullptr;
  std::thread capture;

  Block block;
  unsigned channels = 1;
  // Captured frames not yet delivered as a whole block.
  std::vector<float> pending;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    if (capture.joinable()) {
      const uint64_t one = 1;
      // The capture thread quits its loop when it sees this; after the join the loop is ours again.
      [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
      capture.join();
    }
    if (loop != nullptr) {
      pa_mainloop_api* api = pa_mainloop_get_api(loop);
      if (deadline != nullptr) api->time_free(deadline);
      if (wakeEvent != nullptr) api->io_free(wakeEvent);
    }
    if (stream != nullptr) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context != nullptr) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop != nullptr) pa_mainloop_free(loop);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  [[noreturn]] void fail(const std::string& what) {
    const int code = context != nullptr ? pa_context_errno(context) : PA_ERR_UNKNOWN;
    throw Error("sound server: " + what + ": " + pa_strerror(code));
  }

  // Runs the loop on this thread until `done` holds; false when the deadline passed first.
  template <class Done>
  bool runUntil(Done done) {
    while (!done()) {
      if (timedOut || pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
    }
    return true;
  }

  // Connects on the calling thread. Throws `Error`.
  void connect() {
    loop = pa_mainloop_new();
    if (loop == nullptr) throw Error("sound server: no client loop");
    pa_mainloop_api* api = pa_mainloop_get_api(loop);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(connectTimeout * PA_USEC_PER_SEC));
    deadline = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
          static_cast<Session*>(self)->timedOut = true;
        },
        this);

    context = pa_context_new(api, "Quorvane Voice");
    if (context == nullptr) throw Error("sound server: no context");
    // Starting a server of our own behind the user's back would only hide a broken setup.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail("connect");
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    const bool settled = runUntil([&] {
      state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) throw Error("sound server: no answer");
    if (state != PA_CONTEXT_READY) fail("connect");
  }

  // Runs one query to its end.
  template <class Start>
  bool query(Start start) {
    pa_operation* op = start();
    if (op == nullptr) return false;
    const bool finished = runUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    return finished;
  }

  std::optional<pa_sample_spec> defaultSourceSpec() {
    struct Answer {
      std::string name;
      std::optional<pa_sample_spec> spec;
    } answer;
    bool asked = query([&] {
      return pa_context_get_server_info(
          context,
          [](pa_context*, const pa_server_info* info, void* data) {
            if (info != nullptr && info->default_source_name != nullptr)
              static_cast<Answer*>(data)->name = info->default_source_name;
          },
          &answer);
    });
    if (!asked || answer.name.empty()) return std::nullopt;
    asked = query([&] {
      return pa_context_get_source_info_by_name(
          context, answer.name.c_str(),
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            if (eol == 0 && info != nullptr) static_cast<Answer*>(data)->spec = info->sample_spec;
          },
          &answer);
    });
    return asked ? answer.spec : std::nullopt;
  }

  // Connects the record stream on the calling thread, then hands the loop to the capture thread.
  void record(const Format& format, Block onBlock) {
    block = std::move(onBlock);
    channels = format.channels;
    pending.reserve(4 * blockFrames * channels);

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<uint32_t>(format.sampleRate);
    spec.channels = static_cast<uint8_t>(format.channels);
    if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      throw Error("sound server: unusable format");
    stream = pa_stream_new(context, "Dictation", &spec, nullptr);
    if (stream == nullptr) fail("stream");
    pa_stream_set_read_callback(
        stream, [](pa_stream*, size_t, void* self) { static_cast<Session*>(self)->read(); }, this);

    // The server's default fragment can hold seconds of audio, which would arrive late and be cut
    // off when the key is let go; ask for about 20 ms instead.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    if (pa_stream_connect_record(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) fail("record");
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    const bool settled = runUntil([&] {
      state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) throw Error("sound server: no answer to record");
    if (state != PA_STREAM_READY) fail("record");

    pa_mainloop_api* api = pa_mainloop_get_api(loop);
    // From here on the capture runs as long as it takes.
    api->time_free(deadline);
    deadline = nullptr;
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) throw Error("sound server: no wake-up descriptor");
    wakeEvent = api->io_new(
        api, wakeFd, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
          pa_mainloop_quit(static_cast<Session*>(self)->loop, 0);
        },
        this);
    capture = std::thread([this] {
      pthread_setname_np(pthread_self(), "qv-capture");
      pa_mainloop_run(loop, nullptr);
    });
  }

  // On the capture thread: moves what the server captured into whole blocks.
  void read() {
    const size_t frameBytes = sizeof(float) * channels;
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data missing on the server side) has no samples to hand on.
      if (data != nullptr) {
        const auto* first = static_cast<const float*>(data);
        pending.insert(pending.end(), first, first + bytes / frameBytes * channels);
      }
      pa_stream_drop(stream);
    }
    const size_t blockValues = blockFrames * channels;
    size_t at = 0;
    for (; pending.size() - at >= blockValues; at += blockValues) block(pending.data() + at, blockFrames);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

PulseAudioInput::PulseAudioInput() = default;

PulseAudioInput::~PulseAudioInput() { stop(); }

AudioInput::Format PulseAudioInput::inputFormat() {
  try {
    Session session;
    session.connect();
    auto spec = session.defaultSourceSpec();
    if (!spec) return {};
    return {static_cast<double>(spec->rate), spec->channels};
  } catch (const Error&) {
    // No server or no source: there is no usable input.
    return {};
  }
}

void PulseAudioInput::start(const Format& format, Block block) {
  stop();
  auto session = std::make_unique<Session>();
  session->connect();
  session->record(format, std::move(block));
  session_ = std::move(session);
}

void PulseAudioInput::stop() { session_.reset(); }

void PulseAudioInput::requestAccess(std::function<void(bool)> done) {
  mainLoop().post([done = std::move(done)] { done(true); });
}

}  // namespace qv
