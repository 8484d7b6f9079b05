#pragma once

#include <cstddef>
#include <memory>

#include "platform/HttpTransport.h"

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

  CurlTransport();

  Task<HttpResponse> send(HttpRequest request) override;
  Task<std::unique_ptr<HttpLineReader>> open(HttpRequest request) override;
};

}  // namespace qv
