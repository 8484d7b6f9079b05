// Boost.Asio orders its handlers with atomic fences, which ThreadSanitizer cannot follow (g++
// warns about each); the locks Asio takes as well are what the sanitizer checks the code against.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "QuorvaneService/CleanRules.h"
#include "QuorvaneService/ServiceSite.h"
#include "support/Text.h"

namespace qv::service {

namespace {

constexpr std::string_view signedOutText =
    "This computer's sign-in is no longer valid. Sign in again in Settings.";
constexpr std::string_view wrongPassword = "Wrong email or password.";
constexpr std::string_view tooManyAttempts = "Too many sign-in attempts. Wait a minute and try again.";
constexpr int codeMinutes = 10;
constexpr int codeTries = 5;
constexpr size_t maxPendingCodes = 16;
// The longest email address there can be.
constexpr size_t maxEmail = 254;
// Requests that carry the user's own text (questions, notes, text to clean) may be larger than the
// others, once their token is known good.
constexpr size_t maxTextBody = 1u << 20;

// A password hash no password was given for, compared against for an unknown email.
const std::string& unusedHash() {
  // The static is filled on first use from a random token that is then dropped, and C++ runs that
  // initialization once even when several sign-ins arrive together.
  static const std::string hash = secrets::hashPassword(secrets::newToken());
  return hash;
}

// Parameters after the semicolon and letter case do not count: "Application/JSON; charset=utf-8"
// passes. Without a semicolon, find gives npos and substr takes the whole string.
bool isJson(std::string_view contentType) {
  return text::trimmed(lowerAscii(contentType.substr(0, contentType.find(';')))) == "application/json";
}

// "remember that ...", "note: ...", "save this: ..." and the like: the note they ask for, or
// nothing when the request is not one.
std::optional<std::string> noteRequested(std::string_view request) {
  const std::string trimmed = text::trimmed(request);
  // Matching is done on the lowered copy but the note is cut from trimmed, so the user's capitals
  // survive. This relies on lowering keeping each byte at its offset.
  const std::string lower = lowerAscii(trimmed);
  // The first opening that fits wins, so a longer one must stand before its own prefix. With
  // "note" ahead of "note that", the request "note that rent is due" would become "That rent is
  // due".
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
    // Takes off the separator left behind the opening: "note: buy milk" leaves ": buy milk" here,
    // then "buy milk", and is returned as "Buy milk".
    rest = text::trimmed(rest, U" \t\n:,-–—");
    // The place may come first or last. "Save this to my notes: call Bob" loses it here and "save
    // call Bob to my notes" in the next loop; both give "Call Bob".
    for (std::string_view where : {"to my notes", "in my notes", "to notes"}) {
      if (lowerAscii(rest).starts_with(where)) rest = text::trimmed(rest.substr(where.size()), U" \t\n:,-–—");
    }
    for (std::string_view tail : {" to my notes", " in my notes"}) {
      if (lowerAscii(rest).ends_with(tail)) rest = text::trimmed(rest.substr(0, rest.size() - tail.size()));
    }
    if (!rest.empty() && rest[0] >= 'a' && rest[0] <= 'z') rest[0] = static_cast<char>(rest[0] - 'a' + 'A');
    // May be an empty string, as for a bare "take a note". That differs from nullopt:
    // answerQuestion then asks what the note should say instead of passing the request to the
    // model.
    return rest;
  }
  return std::nullopt;
}

std::string joinedWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

}  // namespace

// Expiry times of tokens and pending codes are in these seconds. The attempt counts use the steady
// clock instead, so setting the computer's clock does not stretch or shorten their one-minute
// window.
int64_t wallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool Service::Impl::respond(Socket& socket, const Request& r, bool keepAlive) {
  // Streamed answers end with the connection.
  if (r.path == "/desktop-api/do" && r.method == http::verb::post &&
      (r.body.empty() || isJson(r.contentType)))
    return ask(socket, r);
  HttpServer::writeAnswer(socket, route(r), keepAlive);
  return false;
}

// Runs on the head alone. A returned Answer refuses the request, and nullopt lets it go on, with
// bodyLimit raised only for the routes named here and otherwise left as the caller set it. The
// handlers check the token again themselves once the body is there.
std::optional<Answer> Service::Impl::admit(const Request& head, size_t& bodyLimit) {
  if (head.method != http::verb::post) return std::nullopt;
  const bool upload = head.path == "/desktop-api/voice/transcribe";
  const bool text = head.path == "/desktop-api/do" || head.path == "/desktop-api/save" ||
                    head.path == "/desktop-api/voice/clean";
  if (!upload && !text) return std::nullopt;
  // Only a signed-in client may send a large body, and only its token is read before it.
  try {
    signedIn(head);
  } catch (const BadRequest& e) {
    return Answer{e.status, errorBody(e.what())};
  }
  bodyLimit = upload ? maxBody : maxTextBody;
  return std::nullopt;
}

// Turns a request into an answer, exceptions included: BadRequest keeps its own status and
// sentence, while anything else is logged and reaches the client as a plain 500 without its
// details.
Answer Service::Impl::route(const Request& r) {
  try {
    // A web page can send a form or plain text without asking first; JSON it cannot.
    if (r.path != "/desktop-api/voice/transcribe" && !r.body.empty() && !isJson(r.contentType))
      return {415, errorBody("The request must be JSON (Content-Type: application/json).")};
    using V = http::verb;
    struct Route {
      std::string_view path;
      V method;
      Answer (Impl::*handler)(const Request&);
    };
    // Each path stands here once, so the first match settles between 405 and a handler call. "do"
    // has no handler because respond passes its well-formed POSTs to ask, which needs the socket.
    // The entry still makes a GET there answer 405 rather than 404.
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
int64_t Service::Impl::signedIn(const Request& r) {
  auto token = bearer(r.authorization);
  if (token) {
    // The store is asked by the token's hash, and for the device kind only, so a voice token does
    // not open these routes. A missing header and an unknown token end in the same 401.
    if (auto account =
            store->tokenAccount(ServiceStore::TokenKind::device, secrets::tokenHash(*token), wallSeconds()))
      return *account;
  }
  throw BadRequest(401, std::string(signedOutText));
}

// A sliding one-minute window for each key. With a limit of 3 and attempts at 0, 20 and 40 s, one
// at 50 s is refused and one at 60 s passes, since the first has aged out. Refused attempts are
// not recorded, so retrying does not prolong the wait. It locks the mutex, so callers must not
// hold it.
bool Service::Impl::attempt(const Request& r, const std::string& email) {
  std::lock_guard lock(mutex);
  const auto now = Clock::now();
  auto recent = [&](std::deque<Clock::time_point>& times) {
    while (!times.empty() && now - times.front() >= std::chrono::minutes(1)) times.pop_front();
  };
  // Counts that no longer matter go, so the map never grows with what clients send.
  if (attempts.size() >= 256) {
    for (auto it = attempts.begin(); it != attempts.end();) {
      recent(it->second);
      it = it->second.empty() ? attempts.erase(it) : std::next(it);
    }
    if (attempts.size() >= maxSignInCounts) attempts.clear();
  }
  // TCP and socket clients are counted apart, so attempts over one do not use up the other's
  // allowance. The reference is taken after the clean-up above, which may erase entries.
  auto& times = attempts[lowerAscii(text::trimmed(email)) + (r.peer.overTcp ? "\ntcp" : "\nsocket")];
  recent(times);
  if (static_cast<int>(times.size()) >= options.attemptsPerMinute) return true;
  times.push_back(now);
  return false;
}

// The last step of both ways to sign in. The token itself goes out only in this answer; the store
// gets its hash, and no expiry time.
Answer Service::Impl::issue(int64_t account, const std::string& email, const std::string& device) {
  const std::string token = secrets::newToken();
  store->addToken(ServiceStore::TokenKind::device, secrets::tokenHash(token), account,
                  device.empty() ? "this computer" : device, std::nullopt);
  return ok({{"token", token}, {"email", email}});
}

Answer Service::Impl::signIn(const Request& r) {
  auto req = decodeSignIn(r.body);
  const std::string email = text::trimmed(req.email);
  if (email.empty() || email.find('@') == std::string::npos)
    throw BadRequest(400, "Enter your email address.");
  if (req.password.empty()) throw BadRequest(400, "Enter your password.");
  if (email.size() > maxEmail) throw BadRequest(400, "That email address is too long.");
  // Past the limit, only a client the kernel vouches for (a process of this user on the socket)
  // still has its password checked: a lock-out someone else caused does not keep the owner out.
  const bool overLimit = attempt(r, email);
  if (overLimit && r.peer.overTcp) throw BadRequest(429, std::string(tooManyAttempts));
  auto account = store->account();
  if (!account) {
    // With no account yet there is no password to prove who is asking, so here the limit holds for
    // socket clients too.
    if (overLimit) throw BadRequest(429, std::string(tooManyAttempts));
    // False means no account was created. The code then falls through and checks the password
    // against the account that exists by now, like any later sign-in.
    if (store->createAccount(email, secrets::hashPassword(req.password))) {
      log("the first sign-in created the account for " + email + " (this service has one account)");
      account = store->account();
      return issue(account->id, account->email, req.name);
    }
    account = store->account();  // another sign-in created it meanwhile
  }
  // An unknown email takes as long as a wrong password, so the answer's time does not tell the
  // account's email.
  auto hash = store->passwordHash(email);
  // The comparison must stay left of "&& hash". The other way round, an unknown email would skip
  // the hashing and be answered sooner.
  const bool matches = secrets::passwordMatches(hash ? *hash : unusedHash(), req.password) && hash;
  if (!matches)
    throw BadRequest(overLimit ? 429 : 401, std::string(overLimit ? tooManyAttempts : wrongPassword));
  if (options.codes) {
    const std::string ticket = secrets::newToken();
    const std::string code = secrets::newCode();
    {
      std::lock_guard lock(mutex);
      const int64_t now = wallSeconds();
      std::erase_if(codes, [now](const auto& entry) { return entry.second.expires <= now; });
      // A few are pending at most: the oldest goes first.
      while (codes.size() >= maxPendingCodes) {
        // All codes live equally long, so the earliest expiry marks the oldest. With 16 pending,
        // one goes and the new one makes 16 again.
        codes.erase(std::min_element(codes.begin(), codes.end(), [](const auto& a, const auto& b) {
          return a.second.expires < b.second.expires;
        }));
      }
      // The email is stored lowered because signInCode compares it with a lowered one. The expiry
      // is 10 * 60 = 600 seconds from now, and the tries start at 0.
      codes[ticket] = {lowerAscii(email), code, req.name, now + codeMinutes * 60, 0};
    }
    log("sign-in code for " + email + ": " + code + " (valid " + std::to_string(codeMinutes) + " minutes)");
    return ok({{"code_required", true}, {"ticket", ticket}, {"minutes", codeMinutes}});
  }
  return issue(account->id, account->email, req.name);
}

Answer Service::Impl::signInCode(const Request& r) {
  auto req = decodeCode(r.body);
  const std::string email = text::trimmed(req.email);
  if (email.size() > maxEmail) throw BadRequest(400, "That email address is too long.");
  // Uses the same count as signIn, so a password and its code take two attempts from one minute's
  // allowance. Here the limit also stops socket clients.
  if (attempt(r, email)) throw BadRequest(429, std::string(tooManyAttempts));
  std::string device;
  {
    std::lock_guard lock(mutex);
    auto it = codes.find(req.ticket);
    // An unknown ticket, an expired one and one for another email get the same answer. Only the
    // expired entry is removed; a mismatched email leaves the code usable.
    if (it == codes.end() || it->second.expires <= wallSeconds() || it->second.email != lowerAscii(email)) {
      if (it != codes.end() && it->second.expires <= wallSeconds()) codes.erase(it);
      throw BadRequest(401, "That code is no longer valid. Sign in again to get a new one.");
    }
    if (!secrets::sameSecret(it->second.code, text::trimmed(req.code))) {
      // The fifth wrong code raises tries to 5 and drops the ticket. After that even the right
      // code is answered as no longer valid.
      if (++it->second.tries >= codeTries) codes.erase(it);
      throw BadRequest(401, "Wrong code.");
    }
    // Copied before the erase, which destroys the entry. Erasing under the same lock makes a code
    // work once, even if two requests bring it together.
    device = req.name.empty() ? it->second.device : req.name;
    codes.erase(it);
  }
  auto account = store->account();
  if (!account) throw BadRequest(401, std::string(wrongPassword));
  return issue(account->id, account->email, device);
}

Answer Service::Impl::me(const Request& r) {
  signedIn(r);
  auto account = store->account();
  return ok({{"email", account ? account->email : std::string()}});
}

Answer Service::Impl::unlink(const Request& r) {
  signedIn(r);
  // signedIn has already thrown if there was no bearer token, so the optional holds a value here.
  store->removeToken(secrets::tokenHash(*bearer(r.authorization)));
  return ok(Json::object());
}

Answer Service::Impl::voiceToken(const Request& r) {
  const int64_t account = signedIn(r);
  const int64_t now = wallSeconds();
  // Expired tokens are cleared whenever a new one is issued, so short-lived ones do not pile up.
  // The store gets an absolute expiry, the client the number of seconds left.
  store->removeExpired(now);
  const std::string token = secrets::newToken();
  // Unlinking the device takes its stream tokens along.
  store->addToken(ServiceStore::TokenKind::voice, secrets::tokenHash(token), account,
                  ServiceStore::issuedFor(secrets::tokenHash(*bearer(r.authorization))),
                  now + options.voiceTokenSeconds);
  return ok({{"token", token}, {"expires_in", options.voiceTokenSeconds}});
}

Answer Service::Impl::transcribe(const Request& r) {
  // Comes before the decoding, so a request without a valid token costs no parsing of the form or
  // the recording.
  signedIn(r);
  auto req = decodeTranscribe(r.contentType, r.body);
  return ok({{"text", recognitions->transcribe(*speech, req.samples, req.words)}});
}

Answer Service::Impl::clean(const Request& r) {
  signedIn(r);
  auto req = decodeClean(r.body);
  // Every mode but "command" is handled by the rules alone and works without a language model;
  // only a command can end in 503 or 502.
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
    // The callback ignores the pieces and returns true to keep going; only the complete text is
    // used.
    return ok({{"text", model->chat(messages, [](const std::string&) { return true; })}});
  } catch (const LanguageModel::Failure& e) {
    throw BadRequest(502, e.what());
  }
}

Answer Service::Impl::save(const Request& r) {
  signedIn(r);
  auto req = decodeSave(r.body);
  store->addNote(req.text, wallSeconds());
  return ok({{"message", "Saved."}});
}

// "do": answers as a stream of JSON lines when asked to, else one object. True when the answer
// was streamed (the connection then ends).
bool Service::Impl::ask(Socket& socket, const Request& r) {
  AskRequest req;
  // ask does not pass through route, so it has to turn exceptions into answers itself. It does so
  // before anything is written, while the status can still be chosen.
  try {
    signedIn(r);
    req = decodeAsk(r.body);
  } catch (const BadRequest& e) {
    HttpServer::writeAnswer(socket, {e.status, errorBody(e.what())}, true);
    return false;
  } catch (const std::exception& e) {
    log(std::string("request failed: ") + e.what());
    HttpServer::writeAnswer(socket, {500, errorBody("The service could not do that (an internal error).")},
                            false);
    return true;
  }
  if (!req.stream) {
    Json final = Json::object();
    std::string error;
    // Statuses and deltas are dropped here. The "done" event carries the whole reply, so nothing
    // needs to be pieced together.
    answerQuestion(req, [&](const Json& event) {
      if (event.contains("done")) final = event;
      if (event.contains("error")) error = event["error"].get<std::string>();
      return true;
    });
    if (!error.empty())
      HttpServer::writeAnswer(socket, {502, errorBody(error)}, true);
    else
      HttpServer::writeAnswer(
          socket, ok({{"reply", final.value("reply", "")}, {"kind", final.value("kind", "answer")}}), true);
    return false;
  }
  // Once this head is out the status stays 200, so a later failure can only reach the client as an
  // "error" line in the stream.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(head), ec);
  if (ec) return true;
  answerQuestion(req, [&](const Json& event) {
    const std::string line = dumped(event) + "\n";
    char size[32];
    // A chunk starts with its length in hex, counting the newline but not the closing CRLF: a line
    // of 22 bytes is announced as "16".
    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
    const std::string chunk = size + line + "\r\n";
    asio::write(socket, asio::buffer(chunk), ec);
    // False after a failed write tells answerQuestion that the client is gone; it hands this on to
    // the model's callback.
    return !ec;
  });
  // The empty chunk marks a complete stream. It is left out after a failed write.
  if (!ec) asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
  return true;
}

// The events of one question, in order: statuses, deltas, then "done" or "error".
void Service::Impl::answerQuestion(const AskRequest& req, const std::function<bool(const Json&)>& emit) {
  try {
    // Notes are tried before the model, so they can be saved even when none is set up.
    if (auto note = noteRequested(req.text)) {
      if (note->empty()) {
        emit({{"done", true}, {"kind", "answer"}, {"reply", "What should the note say?"}});
        return;
      }
      // If the client is already gone, nothing is saved. The "done" event follows addNote, so
      // "Saved" is not reported when storing throws.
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
        {"system", "You are quorVane, an assistant on the user's own computer. Answer plainly and briefly."}};
    // Order matters to the model: the system message, the earlier turns as given, then the new
    // question last.
    for (const auto& m : req.history) messages.push_back(m);
    messages.emplace_back("user", req.text);
    const std::string answer = model->chat(messages, [&](const std::string& piece) {
      return emit({{"delta", piece}});
    });
    // An answer of nothing but whitespace counts as a failure, though its pieces may already have
    // gone out as deltas.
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

}  // namespace qv::service
