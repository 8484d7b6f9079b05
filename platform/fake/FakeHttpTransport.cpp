/*
 * Plays scripted HTTP answers on the main loop's clock. `send` and `open` both take an answer from
 * `answerFor`, turn the request's timeout into one absolute deadline and wait through
 * `waitBounded`. `send` gathers the whole body, while `open` returns a reader that delivers the
 * lines one by one under the same deadline. Shared state collects the requests and the count of
 * aborted transfers.
 */
#include "platform/fake/FakeHttpTransport.h"

#include <algorithm>

#include "support/MainLoop.h"

namespace qv {

namespace {

constexpr double forever = std::numeric_limits<double>::infinity();

// Waits `seconds` of the loop's clock, but not past `deadline`, where the
// transfer times out, as a real one would.
Task<> waitBounded(double seconds, double deadline) {
  if (cancelled()) throw HttpError(HttpError::Kind::cancelled, "cancelled");
  const double now = mainLoop().now();
  const bool late = now + seconds > deadline;
  // At time 10 with deadline 12, a wait of 5 sleeps 2 and then times out, while a wait of 2 just
  // succeeds. A deadline already past gives no sleep and an immediate timeout.
  const double wait = late ? std::max(0.0, deadline - now) : seconds;
  if (wait > 0) co_await sleep(wait);
  // Checked again because cancellation may have come during the sleep; it takes precedence over
  // the timeout.
  if (cancelled()) throw HttpError(HttpError::Kind::cancelled, "cancelled");
  if (late) throw HttpError(HttpError::Kind::timeout, "timed out");
}

class FakeLineReader final : public HttpLineReader {
 public:
  FakeLineReader(std::shared_ptr<FakeHttpTransport::State> state, HttpResponse head,
                 std::vector<std::pair<double, std::string>> lines, bool breaks, double deadline)
      : state_(std::move(state)),
        head_(std::move(head)),
        lines_(std::move(lines)),
        breaks_(breaks),
        deadline_(deadline) {}
  ~FakeLineReader() override {
    // Dropping the reader before its end counts as an abort. `next` sets `finished_` on failure
    // too, so a cancelled read is not counted twice.
    if (!finished_) ++state_->aborted;
  }

  const HttpResponse& head() const override { return head_; }

  Task<std::optional<std::string>> next() override {
    if (finished_) co_return std::nullopt;
    try {
      while (index_ < lines_.size()) {
        const double delay = lines_[index_].first;
        std::string line = lines_[index_].second;
        // Advanced before the wait, so an empty line costs its delay but is skipped and the loop
        // goes on to the next.
        ++index_;
        co_await waitBounded(delay, deadline_);
        if (!line.empty()) co_return line;
      }
      // The break comes only after all the lines were delivered.
      if (breaks_) throw HttpError(HttpError::Kind::connection, "the connection broke");
    } catch (const HttpError& e) {
      finished_ = true;
      if (e.kind() == HttpError::Kind::cancelled) ++state_->aborted;
      throw;
    }
    finished_ = true;
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<FakeHttpTransport::State> state_;
  HttpResponse head_;
  std::vector<std::pair<double, std::string>> lines_;
  bool breaks_;
  double deadline_;
  size_t index_ = 0;
  bool finished_ = false;
};

}  // namespace

FakeHttpAnswer FakeHttpAnswer::json(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  r.body = body.dump();
  return FakeHttpAnswer(std::move(r));
}

FakeHttpAnswer FakeHttpAnswer::text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return FakeHttpAnswer(std::move(r));
}

FakeHttpAnswer FakeHttpAnswer::stream(std::vector<std::pair<double, std::string>> lines, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back(HttpHeader{"Content-Type", "application/x-ndjson"});
  FakeHttpAnswer a(std::move(r));
  a.lines = std::move(lines);
  return a;
}

FakeHttpAnswer FakeHttpAnswer::failing(HttpError::Kind kind) {
  FakeHttpAnswer a;
  a.failure = kind;
  return a;
}

FakeHttpAnswer FakeHttpAnswer::hanging() {
  FakeHttpAnswer a;
  a.hangs = true;
  return a;
}

FakeHttpAnswer FakeHttpTransport::answerFor(const HttpRequest& request) {
  // Recorded before an answer is chosen, so failed requests are listed too. Queued answers go
  // first, each used once, then the handler; with neither, the request fails as a connection
  // error.
  state_->requests.push_back(request);
  if (!queue_.empty()) {
    FakeHttpAnswer a = std::move(queue_.front());
    queue_.pop_front();
    return a;
  }
  if (handler_) return handler_(request);
  return FakeHttpAnswer::failing(HttpError::Kind::connection);
}

Task<HttpResponse> FakeHttpTransport::send(HttpRequest request) {
  FakeHttpAnswer answer = answerFor(request);
  // The coroutine holds its own reference, so the counter survives even if the transport is
  // destroyed during a wait.
  auto state = state_;
  const double deadline = mainLoop().now() + request.timeout;
  try {
    co_await waitBounded(answer.hangs ? forever : answer.delay, deadline);
    if (answer.failure) throw HttpError(*answer.failure, "scripted failure");
    HttpResponse response = answer.response;
    // Scripted lines replace the response's body. Their delays add up against the single deadline:
    // delays of 1 and 2 after an answer delay of 1 need a timeout of at least 4.
    if (!answer.lines.empty()) {
      response.body.clear();
      for (const auto& [delay, line] : answer.lines) {
        co_await waitBounded(delay, deadline);
        response.body += line;
        response.body += '\n';
      }
    }
    // The lines gathered so far are lost, since the caller gets the error instead of a response.
    if (answer.breaksAfterLines) throw HttpError(HttpError::Kind::connection, "the connection broke");
    co_return response;
  } catch (const HttpError& e) {
    if (e.kind() == HttpError::Kind::cancelled) ++state->aborted;
    throw;
  }
}

Task<std::unique_ptr<HttpLineReader>> FakeHttpTransport::open(HttpRequest request) {
  FakeHttpAnswer answer = answerFor(request);
  auto state = state_;
  const double deadline = mainLoop().now() + request.timeout;
  try {
    co_await waitBounded(answer.hangs ? forever : answer.delay, deadline);
  } catch (const HttpError& e) {
    if (e.kind() == HttpError::Kind::cancelled) ++state->aborted;
    throw;
  }
  if (answer.failure) throw HttpError(*answer.failure, "scripted failure");
  std::vector<std::pair<double, std::string>> lines = answer.lines;
  // Without scripted lines the body is split into lines with no delay, so a plain answer can be
  // read through a reader as well.
  if (lines.empty()) {
    LineSplitter splitter;
    std::vector<std::string> split;
    splitter.push(answer.response.body, split);
    if (auto last = splitter.finish()) split.push_back(std::move(*last));
    for (auto& line : split) lines.emplace_back(0.0, std::move(line));
  }
  HttpResponse head = answer.response;
  // The content travels as lines, so the head carries an empty body.
  head.body.clear();
  // The deadline is absolute, so time the caller spends between reads also uses up the timeout.
  std::unique_ptr<HttpLineReader> reader = std::make_unique<FakeLineReader>(
      state, std::move(head), std::move(lines), answer.breaksAfterLines, deadline);
  co_return reader;
}

}  // namespace qv
