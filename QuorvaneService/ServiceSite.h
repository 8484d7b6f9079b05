#pragma once

// What the local service answers: the account, voice and assistant routes (ServiceRoutes.cpp) and
// the streaming recognizer (ServiceStream.cpp), served by an HttpServer. Internal to the service.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuorvaneService/HttpServer.h"
#include "QuorvaneService/LanguageModel.h"
#include "QuorvaneService/Recognitions.h"
#include "QuorvaneService/Service.h"
#include "QuorvaneService/ServiceRequests.h"
#include "QuorvaneService/ServiceStore.h"

namespace qv::service {

struct Service::Impl : HttpServer::Site {
  using Clock = std::chrono::steady_clock;
  struct PendingCode {
    std::string email;
    std::string code;
    std::string device;
    int64_t expires = 0;
    int tries = 0;
  };

  Options options;
  std::unique_ptr<ServiceStore> store;
  std::shared_ptr<SpeechRecognizer> speech;
  std::unique_ptr<Recognitions> recognitions;
  std::optional<LanguageModel> model;
  std::unique_ptr<HttpServer> server;

  std::mutex mutex;
  std::map<std::string, PendingCode> codes;
  std::map<std::string, std::deque<Clock::time_point>> attempts;

  void log(const std::string& line) override;
  std::optional<Answer> admit(const Request& head, size_t& bodyLimit) override;
  bool respond(Socket& socket, const Request& request, bool keepAlive) override;
  void upgrade(Socket& socket, beast::flat_buffer& buffer, http::request<http::string_body> request) override;

  // --- Routes (ServiceRoutes.cpp).
  Answer route(const Request& r);
  // The account of a signed-in request; BadRequest 401 otherwise.
  int64_t signedIn(const Request& r);
  // Counts a sign-in attempt for the email from this kind of client; true when it is past the
  // limit (and was not counted).
  bool attempt(const Request& r, const std::string& email);
  Answer issue(int64_t account, const std::string& email, const std::string& device);
  Answer signIn(const Request& r);
  Answer signInCode(const Request& r);
  Answer me(const Request& r);
  Answer unlink(const Request& r);
  Answer voiceToken(const Request& r);
  Answer transcribe(const Request& r);
  Answer clean(const Request& r);
  Answer save(const Request& r);
  // "do": answers as a stream of JSON lines when asked to, else one object. True when the answer
  // was streamed (the connection then ends).
  bool ask(Socket& socket, const Request& r);
  // The events of one question, in order: statuses, deltas, then "done" or "error".
  void answerQuestion(const AskRequest& req, const std::function<bool(const Json&)>& emit);

  // --- The streaming recognizer (ServiceStream.cpp).
  void serveStream(Socket& socket, beast::flat_buffer& buffer, http::request<http::string_body> req);
};

int64_t wallSeconds();

}  // namespace qv::service
