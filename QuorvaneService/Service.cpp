// Boost.Asio orders its handlers with atomic fences, which ThreadSanitizer cannot follow (g++
// warns about each); the locks Asio takes as well are what the sanitizer checks the code against.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "QuorvaneService/Service.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "QuorvaneService/CleanRules.h"
#include "QuorvaneService/ServiceRequests.h"
#include "QuorvaneService/ServiceStore.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "support/Json.h"
#include "support/Text.h"

namespace qv::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view signedOutText =
    "This computer's sign-in is no longer valid. Sign in again in Settings.";
constexpr std::string_view wrongPassword = "Wrong email or password.";
constexpr std::string_view tooManyAttempts = "Too many sign-in attempts. Wait a minute and try again.";
constexpr int codeMinutes = 10;
constexpr int codeTries = 5;

int64_t wallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string errorBody(std::string_view message) { return dumped(Json{{"error", message}}); }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A request as the routes see it.
struct Request {
  http::verb method;
  std::string path;
  std::string query;
  std::string contentType;
  std::string authorization;
  std::string body;
};

// What a route answers when it does not stream.
struct Answer {
  int status = 200;
  std::string body;
};

Answer ok(const Json& j) { return {200, dumped(j)}; }

std::optional<std::string> bearer(std::string_view authorization) {
  if (authorization.size() <= 7 || lowerAscii(authorization.substr(0, 7)) != "bearer ") return std::nullopt;
  std::string token = text::trimmedSpacesAndTabs(authorization.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

std::string queryValue(std::string_view query, std::string_view name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    at = end + 1;
  }
  return {};
}

// "remember that ...", "note: ...", "save this: ..." and the like: the note they ask for, or
// nothing when the request is not one.
std::optional<std::string> noteRequested(std::string_view request) {
  const std::string trimmed = text::trimmed(request);
  const std::string lower = lowerAscii(trimmed);
  static const std::vector<std::string_view> openings = {"take a note that",
                                                         "take a note",
                                                         "make a note that",
                                                         "make a note",
                                                         "add a note that",
                                                         "add a note",
                                                         "save a note that",
                                                         "save a note",
                                                         "save that",
                                                         "save this",
                                                         "save",
                                                         "note that",
                                                         "note down",
                                                         "note",
                                                         "remember that",
                                                         "write down",
                                                         "jot down",
                                                         "remember"};
  for (std::string_view opening : openings) {
    if (!lower.starts_with(opening)) continue;
    if (lower.size() > opening.size()) {
      const char next = lower[opening.size()];
      if (std::isalnum(static_cast<unsigned char>(next)) || next == '\'') continue;  // "notes", "saved"
    }
    // "Remember to call Anna" is kept whole: it reads as the note itself.
    std::string rest = opening == "remember" ? trimmed : trimmed.substr(opening.size());
    rest = text::trimmed(rest, U" \t\n:,-–—");
    for (std::string_view where : {"to my notes", "in my notes", "to notes"}) {
      if (lowerAscii(rest).starts_with(where)) rest = text::trimmed(rest.substr(where.size()), U" \t\n:,-–—");
    }
    for (std::string_view tail : {" to my notes", " in my notes"}) {
      if (lowerAscii(rest).ends_with(tail)) rest = text::trimmed(rest.substr(0, rest.size() - tail.size()));
    }
    if (!rest.empty() && rest[0] >= 'a' && rest[0] <= 'z') rest[0] = static_cast<char>(rest[0] - 'a' + 'A');
    return rest;
  }
  return std::nullopt;
}

// Recognizes a whole recording with a recognizer of the service; waits on the calling thread.
std::string recognizeSamples(SpeechRecognizer& speech, const std::vector<int16_t>& samples,
                             const std::vector<std::string>& words) {
  auto recognizer = speech.recognizer(std::string("en-US"));
  if (!recognizer || !recognizer->isAvailable())
    throw BadRequest(503,
                     "Speech recognition is not available on this computer (its English model is missing).");
  SpeechRecognizer::Options options;
  options.contextualStrings = words;
  options.requiresOnDevice = true;
  auto request = recognizer->liveRequest(options);
  struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::string text, error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto recognition = recognizer->recognize(request, [outcome](const SpeechRecognizer::Report& report) {
    std::lock_guard lock(outcome->mutex);
    if (outcome->done) return;
    if (report.error) {
      outcome->error = *report.error;
      outcome->done = true;
    } else if (report.result && report.result->isFinal) {
      outcome->text = report.result->text;
      outcome->done = true;
    }
    if (outcome->done) outcome->changed.notify_all();
  });
  std::vector<float> block;
  for (size_t at = 0; at < samples.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, samples.size() - at);
    block.resize(n);
    for (size_t i = 0; i < n; ++i) block[i] = static_cast<float>(samples[at + i]) / 32767.0f;
    request->append(block.data(), n);
  }
  request->endAudio();
  std::unique_lock lock(outcome->mutex);
  if (!outcome->changed.wait_for(lock, std::chrono::seconds(120), [&] { return outcome->done; }))
    throw BadRequest(503, "Speech recognition took too long.");
  if (!outcome->error.empty()) throw BadRequest(500, outcome->error);
  return text::trimmed(outcome->text);
}

}  // namespace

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

struct Service::Impl : std::enable_shared_from_this<Service::Impl> {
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
  std::optional<LanguageModel> model;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  uint16_t boundPort = 0;

  std::mutex mutex;
  std::condition_variable allEnded;
  std::set<int> openSockets;
  int active = 0;
  bool stopping = false;
  std::map<std::string, PendingCode> codes;
  std::map<std::string, std::deque<Clock::time_point>> attempts;

  void log(const std::string& line) {
    if (options.log)
      options.log(line);
    else
      std::fprintf(stderr, "quorvane-voice-service: %s\n", line.c_str());
  }

  // --- Connections.

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      if (ec) {
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors, say
        continue;
      }
      // Streamed answers go out in small pieces that must not wait for one another.
      socket.set_option(tcp::no_delay(true), ec);
      const int fd = socket.native_handle();
      bool tooMany = false;
      {
        std::lock_guard lock(mutex);
        tooMany = active >= options.maxConnections;
        if (!tooMany) {
          ++active;
          openSockets.insert(fd);
        }
      }
      if (tooMany) {
        writeAnswer(socket, {503, errorBody("The service is busy. Try again in a moment.")}, false);
        continue;
      }
      std::thread([self = shared_from_this(), s = std::move(socket), fd]() mutable {
        self->serve(s);
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
        std::lock_guard lock(self->mutex);
        self->openSockets.erase(fd);
        s.close(ignored);
        if (--self->active == 0) self->allEnded.notify_all();
      }).detach();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      // Wakes the blocked accept and every blocked read.
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (int fd : openSockets) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptThread.joinable()) acceptThread.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    std::unique_lock lock(mutex);
    allEnded.wait(lock, [&] { return active == 0; });
  }

  static void writeAnswer(tcp::socket& socket, const Answer& answer, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keepAlive);
    res.body() = answer.body;
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(socket, res, ec);
  }

  // After refusing a body before reading it, lets the client see the answer: its remaining bytes
  // are read and dropped for a moment, never kept.
  static void drainBriefly(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    timeval wait{0, 200 * 1000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char scrap[65536];
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until && ::recv(socket.native_handle(), scrap, sizeof scrap, 0) > 0) {
    }
  }

  void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(maxBody);
      beast::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) {  // the announced length alone is over the limit
        writeAnswer(socket, {413, errorBody("The upload is too large (over 100 MiB).")}, false);
        drainBriefly(socket);
        return;
      }
      if (ec) return;
      if (websocket::is_upgrade(parser.get())) {
        serveStream(socket, buffer, parser.release());
        return;
      }
      if (auto length = parser.content_length(); length && *length > maxBody) {
        writeAnswer(socket, {413, errorBody("The upload is too large (over 100 MiB).")}, false);
        drainBriefly(socket);
        return;
      }
      http::read(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        writeAnswer(socket, {413, errorBody("The upload is too large (over 100 MiB).")}, false);
        drainBriefly(socket);
        return;
      }
      if (ec) return;
      auto req = parser.release();
      Request r;
      r.method = req.method();
      const std::string target(req.target());
      const size_t q = target.find('?');
      r.path = target.substr(0, q);
      r.query = q == std::string::npos ? "" : target.substr(q + 1);
      r.contentType = std::string(req[http::field::content_type]);
      r.authorization = std::string(req[http::field::authorization]);
      r.body = std::move(req.body());
      const bool keepAlive = req.keep_alive();
      if (r.path == "/desktop-api/do" && r.method == http::verb::post) {
        // Streamed answers end with the connection.
        if (ask(socket, r)) return;
        if (!keepAlive) return;
        continue;
      }
      writeAnswer(socket, route(r), keepAlive);
      if (!keepAlive) return;
    }
  }

  // --- Routes.

  Answer route(const Request& r) {
    try {
      using V = http::verb;
      struct Route {
        std::string_view path;
        V method;
        Answer (Impl::*handler)(const Request&);
      };
      static const Route routes[] = {
          {"/desktop-api/sign-in", V::post, &Impl::signIn},
          {"/desktop-api/sign-in/code", V::post, &Impl::signInCode},
          {"/desktop-api/me", V::get, &Impl::me},
          {"/desktop-api/unlink", V::post, &Impl::unlink},
          {"/desktop-api/voice/token", V::post, &Impl::voiceToken},
          {"/desktop-api/voice/transcribe", V::post, &Impl::transcribe},
          {"/desktop-api/voice/clean", V::post, &Impl::clean},
          {"/desktop-api/save", V::post, &Impl::save},
          {"/desktop-api/do", V::post, nullptr},
      };
      for (const auto& route : routes) {
        if (route.path != r.path) continue;
        if (route.method != r.method || !route.handler)
          return {405, errorBody("This address does not take that method.")};
        return (this->*route.handler)(r);
      }
      return {404, errorBody("This service has nothing at that address.")};
    } catch (const BadRequest& e) {
      return {e.status, errorBody(e.what())};
    } catch (const std::exception& e) {
      log(std::string("request failed: ") + e.what());
      return {500, errorBody("The service could not do that (an internal error).")};
    }
  }

  // The account of a signed-in request; BadRequest 401 otherwise.
  int64_t signedIn(const Request& r) {
    auto token = bearer(r.authorization);
    if (token) {
      if (auto account =
              store->tokenAccount(ServiceStore::TokenKind::device, secrets::tokenHash(*token), wallSeconds()))
        return *account;
    }
    throw BadRequest(401, std::string(signedOutText));
  }

  // Counts a sign-in attempt for the email; BadRequest 429 past the limit.
  void attempt(const std::string& email) {
    std::lock_guard lock(mutex);
    auto& times = attempts[lowerAscii(email)];
    const auto now = Clock::now();
    while (!times.empty() && now - times.front() >= std::chrono::minutes(1)) times.pop_front();
    if (static_cast<int>(times.size()) >= options.attemptsPerMinute)
      throw BadRequest(429, std::string(tooManyAttempts));
    times.push_back(now);
  }

  Answer issue(int64_t account, const std::string& email, const std::string& device) {
    const std::string token = secrets::newToken();
    store->addToken(ServiceStore::TokenKind::device, secrets::tokenHash(token), account,
                    device.empty() ? "this computer" : device, std::nullopt);
    return ok({{"token", token}, {"email", email}});
  }

  Answer signIn(const Request& r) {
    auto req = decodeSignIn(r.body);
    const std::string email = text::trimmed(req.email);
    if (email.empty() || email.find('@') == std::string::npos)
      throw BadRequest(400, "Enter your email address.");
    if (req.password.empty()) throw BadRequest(400, "Enter your password.");
    attempt(email);
    auto account = store->account();
    if (!account) {
      if (store->createAccount(email, secrets::hashPassword(req.password))) {
        log("the first sign-in created the account for " + email + " (this service has one account)");
        account = store->account();
        return issue(account->id, account->email, req.name);
      }
      account = store->account();  // another sign-in created it meanwhile
    }
    auto hash = store->passwordHash(email);
    if (!hash || !secrets::passwordMatches(*hash, req.password))
      throw BadRequest(401, std::string(wrongPassword));
    if (options.codes) {
      const std::string ticket = secrets::newToken();
      const std::string code = secrets::newCode();
      {
        std::lock_guard lock(mutex);
        const int64_t now = wallSeconds();
        std::erase_if(codes, [now](const auto& entry) { return entry.second.expires <= now; });
        codes[ticket] = {lowerAscii(email), code, req.name, now + codeMinutes * 60, 0};
      }
      log("sign-in code for " + email + ": " + code + " (valid " + std::to_string(codeMinutes) + " minutes)");
      return ok({{"code_required", true}, {"ticket", ticket}, {"minutes", codeMinutes}});
    }
    return issue(account->id, account->email, req.name);
  }

  Answer signInCode(const Request& r) {
    auto req = decodeCode(r.body);
    const std::string email = text::trimmed(req.email);
    attempt(email);
    std::string device;
    {
      std::lock_guard lock(mutex);
      auto it = codes.find(req.ticket);
      if (it == codes.end() || it->second.expires <= wallSeconds() || it->second.email != lowerAscii(email)) {
        if (it != codes.end() && it->second.expires <= wallSeconds()) codes.erase(it);
        throw BadRequest(401, "That code is no longer valid. Sign in again to get a new one.");
      }
      if (!secrets::sameSecret(it->second.code, text::trimmed(req.code))) {
        if (++it->second.tries >= codeTries) codes.erase(it);
        throw BadRequest(401, "Wrong code.");
      }
      device = req.name.empty() ? it->second.device : req.name;
      codes.erase(it);
    }
    auto account = store->account();
    if (!account) throw BadRequest(401, std::string(wrongPassword));
    return issue(account->id, account->email, device);
  }

  Answer me(const Request& r) {
    signedIn(r);
    auto account = store->account();
    return ok({{"email", account ? account->email : std::string()}});
  }

  Answer unlink(const Request& r) {
    signedIn(r);
    store->removeToken(secrets::tokenHash(*bearer(r.authorization)));
    return ok(Json::object());
  }

  Answer voiceToken(const Request& r) {
    const int64_t account = signedIn(r);
    const int64_t now = wallSeconds();
    store->removeExpired(now);
    const std::string token = secrets::newToken();
    store->addToken(ServiceStore::TokenKind::voice, secrets::tokenHash(token), account, "stream",
                    now + options.voiceTokenSeconds);
    return ok({{"token", token}, {"expires_in", options.voiceTokenSeconds}});
  }

  Answer transcribe(const Request& r) {
    signedIn(r);
    auto req = decodeTranscribe(r.contentType, r.body);
    return ok({{"text", recognizeSamples(*speech, req.samples, req.words)}});
  }

  Answer clean(const Request& r) {
    signedIn(r);
    auto req = decodeClean(r.body);
    if (req.mode != "command")
      return ok({{"text", CleanRules::apply(req.text, req.mode, req.style, req.corrections)}});
    if (!model) throw BadRequest(503, noModelSentence());
    const std::string instruction = req.instruction.value_or("");
    LanguageModel::Messages messages = {
        {"system",
         "You carry out a spoken instruction on a piece of dictated text. Answer with the resulting text "
         "only: no introduction, no quotes, no comments. The text is for a " +
             req.style + " context." +
             (req.words.empty() ? std::string()
                                : " Spell these words as given: " + joinedWords(req.words) + ".")},
        {"user", "Instruction: " + instruction + "\n\nText:\n" + req.text},
    };
    try {
      return ok({{"text", model->chat(messages, [](const std::string&) { return true; })}});
    } catch (const LanguageModel::Failure& e) {
      throw BadRequest(502, e.what());
    }
  }

  static std::string joinedWords(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
  }

  Answer save(const Request& r) {
    signedIn(r);
    auto req = decodeSave(r.body);
    store->addNote(req.text, wallSeconds());
    return ok({{"message", "Saved."}});
  }

  // "do": answers as a stream of JSON lines when asked to, else one object. True when the answer
  // was streamed (the connection then ends).
  bool ask(tcp::socket& socket, const Request& r) {
    AskRequest req;
    try {
      signedIn(r);
      req = decodeAsk(r.body);
    } catch (const BadRequest& e) {
      writeAnswer(socket, {e.status, errorBody(e.what())}, true);
      return false;
    } catch (const std::exception& e) {
      log(std::string("request failed: ") + e.what());
      writeAnswer(socket, {500, errorBody("The service could not do that (an internal error).")}, false);
      return true;
    }
    if (!req.stream) {
      Json final = Json::object();
      std::string error;
      answerQuestion(req, [&](const Json& event) {
        if (event.contains("done")) final = event;
        if (event.contains("error")) error = event["error"].get<std::string>();
        return true;
      });
      if (!error.empty())
        writeAnswer(socket, {502, errorBody(error)}, true);
      else
        writeAnswer(socket,
                    ok({{"reply", final.value("reply", "")}, {"kind", final.value("kind", "answer")}}), true);
      return false;
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    if (ec) return true;
    answerQuestion(req, [&](const Json& event) {
      const std::string line = dumped(event) + "\n";
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", line.size());
      const std::string chunk = size + line + "\r\n";
      asio::write(socket, asio::buffer(chunk), ec);
      return !ec;
    });
    if (!ec) asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
    return true;
  }

  // The events of one question, in order: statuses, deltas, then "done" or "error".
  void answerQuestion(const AskRequest& req, const std::function<bool(const Json&)>& emit) {
    try {
      if (auto note = noteRequested(req.text)) {
        if (note->empty()) {
          emit({{"done", true}, {"kind", "answer"}, {"reply", "What should the note say?"}});
          return;
        }
        if (!emit({{"status", "Saving your note"}})) return;
        store->addNote(*note, wallSeconds());
        emit({{"done", true}, {"kind", "note"}, {"reply", "Saved to your notes: " + *note}});
        return;
      }
      if (!model) {
        emit({{"done", true}, {"kind", "answer"}, {"reply", noModelSentence()}});
        return;
      }
      if (!emit({{"status", "Thinking"}})) return;
      LanguageModel::Messages messages = {
          {"system",
           "You are quorVane, an assistant on the user's own computer. Answer plainly and briefly."}};
      for (const auto& m : req.history) messages.push_back(m);
      messages.emplace_back("user", req.text);
      const std::string answer = model->chat(messages, [&](const std::string& piece) {
        return emit({{"delta", piece}});
      });
      if (text::trimmed(answer).empty())
        emit({{"error", "The language model sent back nothing."}});
      else
        emit({{"done", true}, {"kind", "answer"}, {"reply", answer}});
    } catch (const LanguageModel::Failure& e) {
      emit({{"error", e.what()}});
    } catch (const std::exception& e) {
      log(std::string("question failed: ") + e.what());
      emit({{"error", "The service could not do that (an internal error)."}});
    }
  }

  // --- The streaming recognizer.

  struct Listening {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> interim;  // result messages to send
    std::string lastInterim;
    std::optional<std::string> final;
    bool failed = false;
  };

  static std::string results(const std::string& transcript, bool isFinal, bool fromFinalize, double start,
                             double duration) {
    return dumped({{"type", "Results"},
                   {"channel_index", {0, 1}},
                   {"start", start},
                   {"duration", duration},
                   {"is_final", isFinal},
                   {"speech_final", isFinal},
                   {"from_finalize", fromFinalize},
                   {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 1.0}}}}}}});
  }

  void refuse(tcp::socket& socket, int status, std::string_view message) {
    writeAnswer(socket, {status, errorBody(message)}, false);
  }

  void serveStream(tcp::socket& socket, beast::flat_buffer& buffer, http::request<http::string_body> req) {
    const std::string target(req.target());
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q), query = q == std::string::npos ? "" : target.substr(q + 1);
    if (path != "/v1/listen") return refuse(socket, 404, "This service has nothing at that address.");
    auto token = bearer(std::string(req[http::field::authorization]));
    if (!token ||
        !store->tokenAccount(ServiceStore::TokenKind::voice, secrets::tokenHash(*token), wallSeconds()))
      return refuse(socket, 401, "The voice token is missing, wrong or expired.");
    if (queryValue(query, "encoding") != "linear16" || queryValue(query, "sample_rate") != "16000" ||
        queryValue(query, "channels") != "1")
      return refuse(socket, 400, "The stream must be linear16 audio at 16000 Hz, one channel.");
    std::vector<std::string> words;
    for (size_t at = 0; (at = query.find("keyterm=", at)) != std::string::npos; at += 8) {
      if (at != 0 && query[at - 1] != '&') continue;
      size_t end = query.find('&', at);
      std::string raw = query.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
      std::string word;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() + 0 &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          word += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          word += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      if (text::isValidUtf8(word) && !word.empty() && words.size() < 50) words.push_back(word);
    }
    auto recognizer = speech->recognizer(std::string("en-US"));
    if (!recognizer || !recognizer->isAvailable())
      return refuse(socket, 503, "Speech recognition is not available on this computer.");

    websocket::stream<tcp::socket&> ws(socket);
    ws.read_message_max(1u << 20);
    beast::error_code ec;
    ws.accept(req, ec);
    if (ec) return;
    (void)buffer;  // nothing follows the opening request before the upgrade's answer

    SpeechRecognizer::Options options;
    options.partialResults = true;
    options.contextualStrings = words;
    options.requiresOnDevice = true;
    std::shared_ptr<Listening> state;
    std::shared_ptr<SpeechRecognizer::LiveRequest> request;
    std::shared_ptr<SpeechRecognizer::Recognition> recognition;
    double heard = 0, segmentStart = 0;  // seconds of audio
    auto begin = [&] {
      state = std::make_shared<Listening>();
      request = recognizer->liveRequest(options);
      recognition = recognizer->recognize(request, [state = state](const SpeechRecognizer::Report& report) {
        std::lock_guard lock(state->mutex);
        if (state->final) return;
        if (report.error) {
          state->failed = true;
          state->final = std::string();
        } else if (report.result && report.result->isFinal) {
          state->final = report.result->text;
        } else if (report.result && report.result->text != state->lastInterim) {
          state->lastInterim = report.result->text;
          state->interim.push_back(report.result->text);
        }
        state->changed.notify_all();
      });
    };
    std::string carry;  // an odd byte left from a frame
    std::vector<float> block;
    auto flushInterim = [&] {
      std::deque<std::string> pending;
      if (!state) return true;
      {
        std::lock_guard lock(state->mutex);
        pending.swap(state->interim);
      }
      for (const auto& t : pending) {
        ws.text(true);
        ws.write(asio::buffer(results(text::trimmed(t), false, false, segmentStart, heard - segmentStart)),
                 ec);
        if (ec) return false;
      }
      return true;
    };
    beast::flat_buffer frames;
    for (;;) {
      frames.clear();
      ws.read(frames, ec);
      if (ec) break;
      const std::string data = beast::buffers_to_string(frames.data());
      if (!ws.got_text()) {
        std::string bytes = carry + data;
        carry = bytes.size() % 2 ? bytes.substr(bytes.size() - 1) : std::string();
        const size_t n = bytes.size() / 2;
        block.resize(n);
        for (size_t i = 0; i < n; ++i) {
          const auto v = static_cast<int16_t>(static_cast<uint16_t>(
              static_cast<unsigned char>(bytes[2 * i]) | static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
          block[i] = static_cast<float>(v) / 32767.0f;
        }
        if (n && !request) begin();
        if (n) request->append(block.data(), n);
        heard += static_cast<double>(n) / 16000.0;
        if (!flushInterim()) break;
        continue;
      }
      Json control = Json::parse(data, nullptr, false);
      const std::string type = control.is_object() && control.contains("type") && control["type"].is_string()
                                   ? control["type"].get<std::string>()
                                   : std::string();
      if (type == "Finalize") {
        std::string finalText;
        if (request) {
          request->endAudio();
          std::unique_lock lock(state->mutex);
          // The client waits about a second for this answer; the recognizer only has to finish.
          state->changed.wait_for(lock, std::chrono::milliseconds(900),
                                  [&] { return state->final.has_value(); });
          finalText = state->final ? *state->final : state->lastInterim;
          lock.unlock();
          recognition->cancel();
          request = nullptr;
        }
        ws.text(true);
        ws.write(
            asio::buffer(results(text::trimmed(finalText), true, true, segmentStart, heard - segmentStart)),
            ec);
        if (ec) break;
        segmentStart = heard;
      } else if (type == "CloseStream") {
        ws.text(true);
        ws.write(asio::buffer(dumped({{"type", "Metadata"}, {"duration", heard}, {"channels", 1}})), ec);
        ws.close(websocket::close_code::normal, ec);
        break;
      }
      // KeepAlive and anything else: nothing to do.
    }
    if (recognition) recognition->cancel();
  }
};

Service::Service(Options options) : impl_(std::make_shared<Impl>()) {
  if (!isLoopback(options.address))
    throw StartError("The service listens on this computer only: " + options.address +
                     " is not a loopback address (use 127.0.0.1).");
  if (options.address == "localhost") options.address = "127.0.0.1";
  impl_->options = std::move(options);
  Impl& s = *impl_;
  try {
    s.store = std::make_unique<ServiceStore>(s.options.dataFolder);
  } catch (const ServiceStore::Error& e) {
    throw StartError(e.what());
  }
  s.speech = s.options.speech ? s.options.speech : std::make_shared<PocketSphinxRecognizer>();
  // Loaded ahead and kept: a service has no idle time to save memory in.
  s.speech->load({});
  if (s.options.model) s.model.emplace(*s.options.model);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(s.options.address), s.options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw StartError("Cannot listen on " + s.options.address + " port " + std::to_string(s.options.port) +
                     ": " + ec.message());
  s.boundPort = s.acceptor.local_endpoint(ec).port();
  s.log("listening on http://" + s.options.address + ":" + std::to_string(port()) +
        (s.model ? " with the language model " + s.model->config().model + " at " + s.model->shownUrl()
                 : " without a language model") +
        (s.options.codes ? ", sign-in codes on" : ""));
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
}

Service::~Service() { stop(); }

void Service::stop() { impl_->stop(); }

uint16_t Service::port() const { return impl_->boundPort; }

}  // namespace qv::service
