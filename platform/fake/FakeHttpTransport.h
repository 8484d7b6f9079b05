#pragma once

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports/HttpTransport.h"
#include "support/Json.h"

namespace qv {

// One scripted answer of the fake transport, played on the main loop's
// (virtual) clock.
struct FakeHttpAnswer {
  FakeHttpAnswer() = default;
  // A whole answer that arrives at once.
  FakeHttpAnswer(HttpResponse r) : response(std::move(r)) {}  // NOLINT: implicit on purpose

  // Status, headers, and the body (when `lines` is empty, its lines are what
  // a line reader gets, all at once after `delay`).
  HttpResponse response;
  // Seconds before the status and headers arrive.
  double delay = 0;
  // A streamed body: each line after its own delay in seconds.
  std::vector<std::pair<double, std::string>> lines;
  // After the lines the connection breaks instead of ending.
  bool breaksAfterLines = false;
  // The transfer fails (after `delay`) without any answer.
  std::optional<HttpError::Kind> failure;
  // Nothing ever arrives: only the request's timeout or a cancellation ends it.
  bool hangs = false;

  // A JSON answer ("Content-Type: application/json").
  static FakeHttpAnswer json(int status, const Json& body);
  // A plain body with no content type.
  static FakeHttpAnswer text(int status, std::string body);
  // A line stream ("application/x-ndjson"), each line after its delay.
  static FakeHttpAnswer stream(std::vector<std::pair<double, std::string>> lines, int status = 200);
  static FakeHttpAnswer failing(HttpError::Kind kind);
  static FakeHttpAnswer hanging();
};

// A transport that answers from a script: a queue of answers first, then a
// handler; a request with neither fails as if offline. It records every
// request and counts the transfers that were cut short.
class FakeHttpTransport final : public HttpTransport {
 public:
  using Handler = std::function<FakeHttpAnswer(const HttpRequest&)>;

  void enqueue(FakeHttpAnswer answer) { queue_.push_back(std::move(answer)); }
  void setHandler(Handler handler) { handler_ = std::move(handler); }

  const std::vector<HttpRequest>& requests() const { return state_->requests; }
  const HttpRequest& lastRequest() const { return state_->requests.back(); }
  // Transfers that ended early: cancelled, or their reader dropped unread.
  int aborted() const { return state_->aborted; }

  Task<HttpResponse> send(HttpRequest request) override;
  Task<std::unique_ptr<HttpLineReader>> open(HttpRequest request) override;

  struct State {
    std::vector<HttpRequest> requests;
    int aborted = 0;
  };

 private:
  FakeHttpAnswer answerFor(const HttpRequest& request);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::deque<FakeHttpAnswer> queue_;
  Handler handler_;
};

}  // namespace qv
