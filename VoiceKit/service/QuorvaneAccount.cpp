// The account itself: the request path every endpoint shares, and signing in and out.
#include "service/QuorvaneAccount.h"

#include <unicode/uchar.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "ports/Platform.h"
#include "service/QuorvaneMessages.h"
#include "stores/Settings.h"
#include "support/Files.h"
#include "support/Text.h"

namespace qv {

namespace {

// Runs the account's requests and keeps its sign-in state in step with the saved token. A public
// method builds a Call and passes it with a weak reference to a static task, so a waiting request
// does not keep the account alive. The task goes through prepared, which adds the token, then the
// transport, then answer, which turns status and body into a JSON object or a Failure. Signing in
// saves the token before signedIn turns true; signing out clears token, stored email and both
// observables together.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
};

bool allowedInUrl(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Enough of RFC 3986 to tell a usable server address: nothing when the text
// is not a URL at all; an empty scheme for a relative reference.
std::optional<UrlParts> parseUrl(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!allowedInUrl(static_cast<unsigned char>(c))) return std::nullopt;
  UrlParts parts;
  size_t colon = s.find(':');
  size_t firstStop = s.find_first_of("/?#");
  if (colon == std::string_view::npos || (firstStop != std::string_view::npos && firstStop < colon) ||
      colon == 0 || !isAsciiLetter(s[0]))
    return parts;  // a relative reference: no scheme
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  parts.scheme = std::string(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return parts;
  // When nothing ends the authority, find_first_of gives npos; npos - 2 is still larger than any
  // text, so substr runs to the end.
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // The host starts after the last @: user@localhost means localhost, but localhost@other means
  // other, which must not pass as this computer.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so it is taken up to its closing bracket; the brackets
  // stay in the host.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  parts.host = std::string(host);
  return parts;
}

std::string encoded(const Json& object) {
  // Text that is not UTF-8 goes out with replacement characters rather than
  // failing the request: the service could not have read it either.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The pointer leads into object and is valid only while object lives unchanged; null covers both a
// missing field and another type.
const std::string* stringField(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// "minutes" as the service's integer; a whole number written as 15.0 counts too.
std::optional<int> integerField(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // In nlohmann::json an unsigned number also counts as an integer, so the two are told apart
  // before reading. Both are held to the range of int before the cast.
  if (it->is_number_integer() || it->is_number_unsigned()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      int64_t v = it->get<int64_t>();
      if (v < INT_MIN || v > INT_MAX) return std::nullopt;
      return static_cast<int>(v);
    }
    return static_cast<int>(it->get<uint64_t>());
  }
  if (it->is_number_float()) {
    double v = it->get<double>();
    // The range test comes first because casting a double outside int's range is undefined. 15.0
    // survives the round trip and gives 15; 15.5 comes back as 15.0 and gives nothing, and NaN
    // already fails the range test.
    if (v >= INT_MIN && v <= INT_MAX && static_cast<double>(static_cast<int>(v)) == v)
      return static_cast<int>(v);
  }
  return std::nullopt;
}

}  // namespace

// Members are initialized in the order the class declares them. email and signedIn come first and
// read the defaults and secrets parameters; declaring defaults_ or keychain_ ahead of them would
// make them read a moved-from pointer.
QuorvaneAccount::QuorvaneAccount(std::shared_ptr<HttpTransport> http, std::shared_ptr<UserDefaults> defaults,
                                 std::shared_ptr<SecretStore> secrets, Settings& settings)
    : email(defaults->string("quorvaneEmail").value_or("")),
      signedIn(secrets->contains(tokenKey)),
      http_(std::move(http)),
      defaults_(std::move(defaults)),
      keychain_(std::move(secrets)),
      settings_(settings) {}

QuorvaneAccount& QuorvaneAccount::shared() {
  static std::shared_ptr<QuorvaneAccount>* account = [] {
    const Platform& p = platform();
    Settings& settings = Settings::shared();
    // Lives for the process, like the settings it feeds.
    auto* a = new std::shared_ptr<QuorvaneAccount>(
        std::make_shared<QuorvaneAccount>(p.http, p.defaults, p.secrets, settings));
    settings.setSignedInSource(std::shared_ptr<const Observable<bool>>(*a, &(*a)->signedIn));
    return a;
  }();
  return **account;
}

// An account that no shared_ptr owns, such as one on the stack, has an expired weak_from_this. Its
// requests would finish but find no account to update, so this throws up front.
std::weak_ptr<QuorvaneAccount> QuorvaneAccount::weakSelf() {
  auto weak = weak_from_this();
  if (weak.expired()) throw std::logic_error("a QuorvaneAccount must be owned by a std::shared_ptr");
  return weak;
}

// --- Base URL and requests.

std::optional<std::string> QuorvaneAccount::usableServer(std::string_view raw, std::string_view secure,
                                                         std::string_view plain) {
  std::string candidate = text::trimmedSpacesAndTabs(raw);
  // The local service's Unix socket, its path percent-encoded where a host would be: nothing
  // travels over a network there either.
  const std::string overSocket = std::string(plain) + "+unix://%2F";
  // The strict comparison asks for at least one character after %2F. This form is accepted before
  // parseUrl because its scheme, http+unix for a plain of http, would equal neither secure nor
  // plain below.
  if (candidate.size() > overSocket.size() &&
      text::lowercased(candidate.substr(0, overSocket.size())) == text::lowercased(overSocket))
    return candidate;
  auto parts = parseUrl(candidate);
  if (!parts) return std::nullopt;
  if (parts->scheme == secure) return candidate;
  // Plain http only to this computer, where nothing travels over a network.
  if (parts->scheme == plain && parts->host && (*parts->host == "127.0.0.1" || *parts->host == "localhost"))
    return candidate;
  return std::nullopt;
}

std::string QuorvaneAccount::base(const UserDefaults& defaults) {
  auto raw = defaults.string("quorvaneServer");
  if (!raw) return std::string(defaultBase);
  return usableServer(*raw, "https", "http").value_or(std::string(defaultBase));
}

std::string QuorvaneAccount::url(std::string_view base, std::string_view path) {
  // The path goes before a query or fragment the base may carry.
  size_t schemeEnd = base.find("://");
  size_t searchFrom = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  size_t pathEnd = base.find_first_of("?#", searchFrom);
  if (pathEnd == std::string_view::npos) pathEnd = base.size();
  std::string out(base.substr(0, pathEnd));
  // A slash is added only where one is missing. A base ending in /a?x=1 with path b gives
  // /a/b?x=1, and so does one ending in /a/?x=1.
  if (out.empty() || out.back() != '/') out += '/';
  out += path;
  out += base.substr(pathEnd);
  return out;
}

std::string QuorvaneAccount::deviceName() {
  std::string name;
  // The name the user gave the computer, where systemd keeps it...
  if (auto info = files::read("/etc/machine-info", 1u << 16)) {
    size_t at = 0;
    while (at < info->size()) {
      size_t end = info->find('\n', at);
      if (end == std::string::npos) end = info->size();
      std::string_view line(info->data() + at, end - at);
      if (line.substr(0, 16) == "PRETTY_HOSTNAME=") {
        std::string_view value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
          value = value.substr(1, value.size() - 2);
        name = text::trimmed(value);
      }
      at = end + 1;
    }
  }
  // ... else the host name.
  if (name.empty()) {
    char host[256] = {};
    // The buffer starts zeroed and its last byte is kept back, so the name ends in a null even if
    // gethostname cuts it without adding one.
    if (::gethostname(host, sizeof host - 1) == 0) name = text::trimmed(host);
  }
  if (name.empty() || !text::isValidUtf8(name)) name = "Linux";
  return "Quorvane Voice on " + name;
}

std::string QuorvaneAccount::readable(std::string_view message) {
  std::string upper = text::uppercased(message);
  if (upper != message) return std::string(message);
  bool hasLetter = false;
  for (char32_t c : text::toUtf32(message)) hasLetter = hasLetter || u_isalpha(static_cast<UChar32>(c));
  if (!hasLetter) return std::string(message);
  std::string lower = text::lowercased(message);
  // The first character is taken as a whole grapheme, so a letter keeps its combining marks. The
  // rest is cut by the lowercase length, since uppercasing can change the byte count. NO SUCH CODE
  // becomes No such code.
  std::string first = text::graphemePrefix(lower, 1);
  return text::uppercased(first) + lower.substr(first.size());
}

QuorvaneAccount::Call QuorvaneAccount::makeCall(std::string_view path, std::optional<std::string> body,
                                                std::string_view type, bool signedIn, double timeout) const {
  // The transport and keychain are copied in, so the request can run on after the account is gone.
  // The token is left to prepared, which reads it just before sending.
  Call c{http_, keychain_, HttpRequest{}, signedIn};
  c.request.url = url(base(), path);
  c.request.timeout = timeout;
  if (body) {
    c.request.method = "POST";
    c.request.headers.push_back(HttpHeader{"Content-Type", std::string(type)});
    c.request.body = std::move(*body);
  } else {
    c.request.method = "GET";
  }
  return c;
}

Task<HttpRequest> QuorvaneAccount::prepared(Call c) {
  if (!c.signedIn) co_return std::move(c.request);
  std::optional<std::string> token = co_await c.keychain.read(std::string(tokenKey));
  if (!token) throw Failure(messages::signInFirst);
  c.request.headers.push_back(HttpHeader{"Authorization", "Bearer " + *token});
  co_return std::move(c.request);
}

Task<Json> QuorvaneAccount::call(std::weak_ptr<QuorvaneAccount> weak, Call c) {
  HttpRequest request = co_await prepared(c);
  HttpResponse response;
  try {
    response = co_await c.http->send(std::move(request));
  } catch (const HttpError&) {
    // Offline, timed out, TLS, cancelled: the user can do the same about all of them.
    throw Failure(messages::unreachable);
  }
  // The account is locked only once the waiting is over; if it is gone by then, self is null and a
  // 401 still fails but signs nothing out.
  auto self = weak.lock();
  co_return answer(response.status, response.body, c.signedIn, self.get());
}

Json QuorvaneAccount::checked(int status, std::string_view data, bool signedIn) {
  return answer(status, data, signedIn, this);
}

Json QuorvaneAccount::answer(int status, std::string_view data, bool signedIn, QuorvaneAccount* account) {
  // A body that is not a JSON object leaves this one empty. With a 2xx status it is returned as it
  // is, and the caller decides what a missing field means.
  Json object = Json::object();
  Json parsed = Json::parse(data.begin(), data.end(), nullptr, false);
  if (parsed.is_object()) object = std::move(parsed);
  std::optional<std::string> message;
  if (const std::string* error = stringField(object, "error"); error && !error->empty())
    message = readable(*error);

  if (status == 404 || status == 405) throw Failure(std::string(defaultDomain) + messages::notThereYet);
  // Only a call made signed in may sign out. A 401 to signIn, which sends no token, falls to the
  // last line and leaves the state alone.
  if (status == 401 && signedIn) {
    if (account) account->signOutLocally();
    throw Failure(message.value_or(messages::signedOut));
  }
  if (status >= 200 && status <= 299) return object;
  throw Failure(message.value_or(messages::failedWithStatus(status)));
}

// --- Signing in and out.

void QuorvaneAccount::signOutLocally() {
  // The removal only starts here and is not waited for; a save made afterwards is queued behind
  // it, so signing in again right away keeps the new token.
  keychain_.remove(std::string(tokenKey));
  defaults_->remove("quorvaneEmail");
  email = "";
  signedIn = false;
}

Task<QuorvaneAccount::SignIn> QuorvaneAccount::signIn(std::string typedEmail, std::string password) {
  Json body = {{"email", typedEmail}, {"password", std::move(password)}, {"name", deviceName()}};
  return signInTask(weakSelf(), makeCall("desktop-api/sign-in", encoded(body), "application/json", false, 30),
                    std::move(typedEmail));
}

Task<> QuorvaneAccount::signInCode(std::string typedEmail, std::string code, std::string ticket) {
  Json body = {{"email", typedEmail},
               {"code", std::move(code)},
               {"ticket", std::move(ticket)},
               {"name", deviceName()}};
  return signInCodeTask(weakSelf(),
                        makeCall("desktop-api/sign-in/code", encoded(body), "application/json", false, 30),
                        std::move(typedEmail));
}

Task<QuorvaneAccount::SignIn> QuorvaneAccount::signInTask(std::weak_ptr<QuorvaneAccount> weak, Call c,
                                                          std::string typedEmail) {
  // Copied before c is moved into call; copies share the order of calls, so the save in keep takes
  // its turn with the account's own.
  Keychain keychain = c.keychain;
  Json object = co_await call(weak, std::move(c));
  auto required = object.find("code_required");
  const std::string* ticket = stringField(object, "ticket");
  if (required != object.end() && *required == true && ticket) {
    SignIn result = SignIn::needsCode(*ticket, integerField(object, "minutes").value_or(15));
    co_return result;
  }
  co_await keep(weak, keychain, std::move(object), std::move(typedEmail));
  co_return SignIn::done();
}

Task<> QuorvaneAccount::signInCodeTask(std::weak_ptr<QuorvaneAccount> weak, Call c, std::string typedEmail) {
  Keychain keychain = c.keychain;
  Json object = co_await call(weak, std::move(c));
  co_await keep(weak, keychain, std::move(object), std::move(typedEmail));
}

Task<> QuorvaneAccount::keep(std::weak_ptr<QuorvaneAccount> weak, Keychain keychain, Json object,
                             std::string typedEmail) {
  const std::string* token = stringField(object, "token");
  if (!token || token->empty()) throw Failure(messages::couldNotSignIn);
  // The save is awaited and checked before any state changes: if the store refuses the token, the
  // user is not shown as signed in and no email is stored.
  bool saved = co_await keychain.save(*token, std::string(tokenKey));
  if (!saved) throw Failure(messages::couldNotSignIn);
  auto self = weak.lock();
  if (!self) co_return;
  const std::string* answered = stringField(object, "email");
  std::string shown = answered ? *answered : typedEmail;
  self->defaults_->set("quorvaneEmail", shown);
  self->email = shown;
  self->signedIn = true;
}

Task<> QuorvaneAccount::check() {
  return checkTask(weakSelf(), makeCall("desktop-api/me", std::nullopt, "", true, 30));
}

Task<> QuorvaneAccount::checkTask(std::weak_ptr<QuorvaneAccount> weak, Call c) {
  // Read here as well as in prepared: without a token, prepared would throw signInFirst, the catch
  // below would swallow it, and signedIn would stay true.
  std::optional<std::string> token = co_await c.keychain.read(std::string(tokenKey));
  if (!token) {
    // The token went away by other means: catch up with it.
    auto self = weak.lock();
    if (self && self->signedIn.get()) self->signOutLocally();
    co_return;
  }
  try {
    co_await call(weak, std::move(c));
  } catch (const Failure&) {
    // Only a 401 matters here, and `call` has already signed out for it.
  }
}

Task<> QuorvaneAccount::signOut() {
  return signOutTask(weakSelf(),
                     makeCall("desktop-api/unlink", std::string("{}"), "application/json", true, 30));
}

Task<> QuorvaneAccount::signOutTask(std::weak_ptr<QuorvaneAccount> weak, Call c) {
  Keychain keychain = c.keychain;
  try {
    // The service is told first, because prepared still needs the saved token. On a 401, answer
    // has already signed out, and the step below repeats that on cleared values.
    co_await call(weak, std::move(c));
  } catch (const Failure&) {
    // Offline or already unknown to the service: signing out here still counts.
  }
  if (auto self = weak.lock()) {
    self->signOutLocally();
  } else {
    keychain.remove(std::string(tokenKey));
  }
}

}  // namespace qv
