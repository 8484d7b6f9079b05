#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/Task.h"

namespace qv {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first header of that name (names compare without regard to case).
inline std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < name.size(); ++i) same = lower(h.name[i]) == lower(name[i]);
    if (same) return h.value;
  }
  return std::nullopt;
}

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given and nothing else: the transport adds only what the protocol
  // itself needs (Host, Content-Length).
  HttpHeaders headers;
  std::string body;
  // Seconds for the whole transfer, from the start to the last byte.
  double timeout = 60;

  std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

// A transfer that did not produce a whole answer. Its text never holds the
// request's headers or body.
class HttpError : public std::runtime_error {
 public:
  enum class Kind {
    connection,  // no connection, DNS, TLS, the peer hung up
    timeout,     // the request's timeout passed
    cancelled,   // the awaiting task was cancelled or the reader dropped
    tooLarge,    // a body or a line beyond what any answer of the service needs
  };
  HttpError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The body of one answer, line by line as it arrives.
class HttpLineReader {
 public:
  // Dropping the reader ends the transfer.
  virtual ~HttpLineReader() = default;
  // The status and headers; the body is read with `next`.
  virtual const HttpResponse& head() const = 0;
  // The next line without its terminator (LF, CR LF or CR); empty lines are
  // skipped. Nothing once the body has ended. Throws HttpError when the
  // transfer breaks or times out, or the awaiting task is cancelled.
  virtual Task<std::optional<std::string>> next() = 0;
};

// HTTP transfers. Both operations start on the main thread and go on there;
// cancelling the awaiting task aborts the transfer (HttpError cancelled).
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // The whole answer, whatever its status. Throws HttpError.
  virtual Task<HttpResponse> send(HttpRequest request) = 0;
  // Goes on as soon as the status and headers have arrived. Throws HttpError.
  virtual Task<std::unique_ptr<HttpLineReader>> open(HttpRequest request) = 0;
};

// Cuts a byte stream into lines at LF, CR LF and CR, skipping empty lines. A
// line longer than the limit makes `push` throw HttpError tooLarge.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine = 16u << 20) : maxLine_(maxLine) {}

  // Appends the complete lines of `bytes` to `out`.
  void push(std::string_view bytes, std::vector<std::string>& out) {
    for (char c : bytes) {
      // Empty lines are skipped, so the LF of a CR LF pair ends nothing more.
      if (c == '\n' || c == '\r') {
        emit(out);
        continue;
      }
      if (partial_.size() >= maxLine_)
        throw HttpError(HttpError::Kind::tooLarge, "a line of the answer is too long");
      partial_.push_back(c);
    }
  }
  // The last line when the body ended without a terminator.
  std::optional<std::string> finish() {
    std::vector<std::string> out;
    emit(out);
    if (out.empty()) return std::nullopt;
    return std::move(out.front());
  }

 private:
  void emit(std::vector<std::string>& out) {
    if (!partial_.empty()) out.push_back(std::exchange(partial_, std::string()));
  }

  size_t maxLine_;
  std::string partial_;
};

}  // namespace qv
