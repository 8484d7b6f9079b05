/*
 * Puts the service together from its options, reports where it listens and takes it down again.
 * The constructor checks the address, then builds the store, the recognitions, the recognizer and
 * the language model in the shared Impl, and makes the HTTP server last, so that what requests use
 * is there before one can arrive. Failures of the address, the store, the secret or the listener
 * come out as StartError. stop() goes the other way round for a reason: recognitions end before
 * the server does.
 */
#include "QuorvaneService/Service.h"

#include <algorithm>
#include <cstdio>

#include "QuorvaneService/ServiceSite.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "platform/linux/UserSockets.h"

namespace qv::service {

const std::string& Service::noModelSentence() {
  static const std::string sentence =
      "That needs a language model, and this quorVane service has none set up. Start the service with "
      "QUORVANE_MODEL_URL (an OpenAI-compatible endpoint such as a local llama.cpp server or Ollama, "
      "for example http://127.0.0.1:11434/v1) and QUORVANE_MODEL_NAME set, or put them in its config file.";
  return sentence;
}

bool Service::isLoopback(std::string_view address) {
  if (address == "localhost") return true;
  boost::system::error_code ec;
  auto parsed = asio::ip::make_address(std::string(address), ec);
  return !ec && parsed.is_loopback();
}

void Service::Impl::log(const std::string& line) {
  if (options.log)
    options.log(line);
  else
    std::fprintf(stderr, "quorvane-voice-service: %s\n", line.c_str());
}

void Service::Impl::upgrade(Socket& socket, beast::flat_buffer& buffer,
                            http::request<http::string_body> request) {
  serveStream(socket, buffer, std::move(request));
}

Service::Service(Options options) : impl_(std::make_shared<Impl>()) {
  if (!isLoopback(options.address))
    throw StartError("The service listens on this computer only: " + options.address +
                     " is not a loopback address (use 127.0.0.1).");
  if (options.address == "localhost") options.address = "127.0.0.1";
  // The options are moved from here on, so the code below reads s.options.
  impl_->options = std::move(options);
  Impl& s = *impl_;
  try {
    s.store = std::make_unique<ServiceStore>(s.options.dataFolder);
  } catch (const ServiceStore::Error& e) {
    throw StartError(e.what());
  }
  // The same number sets the places and the recognizer's decoders, so the two limits stay in step.
  // Zero or less becomes 1, since without a place admit() could only refuse; a negative wait
  // becomes 0, which refuses at once when the places are taken.
  const int decoders = std::max(1, s.options.decoders);
  s.recognitions = std::make_unique<Recognitions>(
      Recognitions::Options{decoders, std::chrono::milliseconds(std::max(0, s.options.decoderWaitMs))});
  s.speech = s.options.speech ? s.options.speech
                              : std::make_shared<PocketSphinxRecognizer>(
                                    PocketSphinxRecognizer::Model{}, PocketSphinxRecognizer::Search{},
                                    PocketSphinxRecognizer::Decoders{decoders, decoders});
  // Loaded ahead and kept: a service has no idle time to save memory in.
  s.speech->load({});
  // Made before the server, because its constructor starts libcurl, which must not race with
  // transfers on connection threads.
  if (s.options.model) s.model.emplace(*s.options.model);
  HttpServer::Options http;
  http.socket = s.options.socket;
  http.address = s.options.address;
  http.port = s.options.port;
  // Tests whether a port was given, not its value: port 0 still means TCP, and so needs the
  // secret.
  if (s.options.port) {
    const auto secretFile =
        s.options.secretFile.empty() ? usersockets::serviceSecretFile() : s.options.secretFile;
    http.secret = usersockets::ensureSecret(secretFile);
    if (http.secret.empty())
      throw StartError("Cannot keep the secret TCP clients show in " + secretFile.string() +
                       " (a file of this user's alone)");
  }
  http.maxConnections = s.options.maxConnections;
  http.headWithin = s.options.headWithin;
  http.idleWithin = s.options.idleWithin;
  http.bodyWithin = s.options.bodyWithin;
  http.maxBody = maxBody;
  try {
    s.server = std::make_unique<HttpServer>(http, s);
  } catch (const HttpServer::ListenError& e) {
    throw StartError(e.what());
  }
  std::string where;
  if (!s.options.socket.empty()) where = "at " + s.options.socket.string();
  if (s.options.port)
    where +=
        (where.empty() ? "on http://" : " and on http://") + s.options.address + ":" + std::to_string(port());
  s.log("listening " + where +
        (s.model ? " with the language model " + s.model->config().model + " at " + s.model->shownUrl()
                 : " without a language model") +
        (s.options.codes ? ", sign-in codes on" : ""));
}

Service::~Service() { stop(); }

void Service::stop() {
  // Recognitions first: a connection waiting for its words would keep the server from ending.
  if (impl_->recognitions) impl_->recognitions->stop();
  if (impl_->server) impl_->server->stop();
}

size_t Service::signInCounts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempts.size();
}

// Asked of the server, because with port 0 in the options the number is known only once it
// listens.
uint16_t Service::port() const { return impl_->server->port(); }

}  // namespace qv::service
