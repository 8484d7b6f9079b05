#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ports/HttpTransport.h"

namespace qv {

// HTTP transfers with libcurl, each on a worker thread of its own; results
// and lines are handed to the main loop. TLS peers and host names are always
// verified, redirects are not followed, plain http goes only to this computer,
// and nothing is sent beyond the request's own headers (no Accept, no user
// agent, no Expect).
class CurlTransport final : public HttpTransport {
 public:
  // No answer of the service comes near this; a larger one is refused
  // instead of filling the memory.
  static constexpr size_t maxBody = 64u << 20;

  struct Options {
    // Certificate authorities in PEM trusted besides the system's store (tests use their own).
    std::string extraTrustPem;
  };

  CurlTransport();
  explicit CurlTransport(Options options);

  Task<HttpResponse> send(HttpRequest request) override;
  Task<std::unique_ptr<HttpLineReader>> open(HttpRequest request) override;

  // Reads one line of an answer's head, as the server sent it, into `head`: a status line starts a
  // new head (after a 100 Continue, say), a header line adds a header, a blank line ends the head.
  // True when that blank line ends a final (not 1xx) head.
  static bool headerLine(std::string_view line, HttpResponse& head);

 private:
  Options options_;
};

}  // namespace qv
