#include "QuorvaneService/LanguageModel.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/linux/XdgStores.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Text.h"

namespace qv::service {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

struct Transfer {
  std::string pending;  // bytes of a line not yet ended
  std::string answer;   // the pieces so far
  std::string raw;      // the body, kept for an error answer
  const std::function<bool(const std::string&)>* onPiece = nullptr;
  bool streamed = false;
};

constexpr size_t maxBody = 16u << 20;

size_t received(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  if (t->raw.size() + bytes > maxBody) return 0;
  t->raw.append(data, bytes);
  t->pending.append(data, bytes);
  size_t eol;
  while ((eol = t->pending.find('\n')) != std::string::npos) {
    std::string line = t->pending.substr(0, eol);
    t->pending.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto piece = LanguageModel::pieceOf(line)) {
      t->streamed = true;
      if (piece->empty()) continue;
      t->answer += *piece;
      if (!(*t->onPiece)(*piece)) return 0;  // the asker went away
    }
  }
  return bytes;
}

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> partOf(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string out = value ? value : "";
  curl_free(value);
  return out;
}

// The host as libcurl parsed it: numeric IPv4 forms ("127.1", "2130706433") come normalised, IPv6
// in brackets, percent-encoding decoded.
bool isThisComputer(const std::string& host) {
  const std::string h = text::lowercased(host);
  if (h == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    return ::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// The address parsed by libcurl, the very handle a transfer then uses, or why it is refused.
Url parsedUrl(const std::string& text, std::string* problem) {
  Url url(curl_url(), curl_url_cleanup);
  auto refuse = [&](std::string why) {
    *problem = std::move(why);
    return Url(nullptr, curl_url_cleanup);
  };
  if (!url) return refuse("the language model's URL could not be read (out of memory)");
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return refuse("the language model's URL is not a URL");
  const std::string scheme = partOf(url.get(), CURLUPART_SCHEME).value_or("");
  if (scheme != "http" && scheme != "https") return refuse("the language model's URL must be https or http");
  // libcurl reads "http:///v1" as the host "v1"; an address without a host is a mistake.
  const size_t slashes = text.find("://");
  if (slashes != scheme.size() || slashes + 3 >= text.size() || text[slashes + 3] == '/')
    return refuse("the language model's URL has no host");
  if (partOf(url.get(), CURLUPART_USER) || partOf(url.get(), CURLUPART_PASSWORD) ||
      partOf(url.get(), CURLUPART_OPTIONS))
    return refuse("the language model's URL must not carry a name or password (the key goes in \"key\")");
  const auto host = partOf(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return refuse("the language model's URL has no host");
  if (scheme == "http" && (!isThisComputer(*host) || partOf(url.get(), CURLUPART_ZONEID)))
    return refuse("the language model's URL must be https, or http on 127.0.0.1/localhost");
  problem->clear();
  return url;
}

std::string dumped(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The request body within `maxPayload`, dropping the oldest turns of the conversation first; none
// when even the messages that are always sent do not fit.
std::optional<std::string> boundedPayload(const std::string& model, const LanguageModel::Messages& messages) {
  Json body = {{"model", model}, {"stream", true}, {"messages", Json::array()}};
  if (messages.empty()) return dumped(body);
  const size_t last = messages.size() - 1;
  size_t first = 0;  // the first turn after the leading system messages
  while (first < last && messages[first].first == "system") ++first;

  std::vector<size_t> sizes;
  for (const auto& [role, content] : messages)
    sizes.push_back(dumped({{"role", role}, {"content", content}}).size());
  // An array of n elements takes their sizes, n - 1 commas and its brackets, already counted in the
  // empty body.
  size_t total = dumped(body).size() + sizes[last];
  for (size_t i = 0; i < first; ++i) total += sizes[i] + 1;
  if (total > LanguageModel::maxPayload) return std::nullopt;
  size_t from = last;  // the oldest turn kept
  while (from > first && total + sizes[from - 1] + 1 <= LanguageModel::maxPayload) total += sizes[--from] + 1;
  // A shortened conversation starts with the user's turn, as chat templates expect.
  if (from > first)
    while (from < last && messages[from].first != "user") ++from;

  auto add = [&](size_t i) {
    body["messages"].push_back({{"role", messages[i].first}, {"content", messages[i].second}});
  };
  for (size_t i = 0; i < first; ++i) add(i);
  for (size_t i = from; i <= last; ++i) add(i);
  std::string payload = dumped(body);
  if (payload.size() > LanguageModel::maxPayload) return std::nullopt;
  return payload;
}

}  // namespace

LanguageModel::LanguageModel(Config config) : config_(std::move(config)) {
  static std::once_flag started;
  std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::filesystem::path LanguageModel::defaultConfigFile() {
  return xdg::configHome() / "quorvane-voice-service" / "config.json";
}

bool LanguageModel::acceptableUrl(const std::string& url) { return urlProblem(url).empty(); }

std::string LanguageModel::urlProblem(const std::string& url) {
  std::string problem;
  parsedUrl(url, &problem);
  return problem;
}

std::string LanguageModel::shownUrl() const {
  std::string problem;
  Url url = parsedUrl(config_.url, &problem);
  if (!url) return "(an address that is refused: " + problem + ")";
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl_url_set(url.get(), part, nullptr, 0);
  return partOf(url.get(), CURLUPART_URL).value_or("(an address that cannot be shown)");
}

std::optional<LanguageModel::Config> LanguageModel::configured(const std::filesystem::path& configFile,
                                                               std::string* problem) {
  Config c{env("QUORVANE_MODEL_URL"), env("QUORVANE_MODEL_NAME"), env("QUORVANE_MODEL_KEY")};
  if (c.url.empty()) {
    struct stat st {};
    if (::stat(configFile.c_str(), &st) != 0) return std::nullopt;
    if ((st.st_mode & 077) != 0) {
      if (problem) *problem = configFile.string() + " can be read by others (make it 0600): not used";
      return std::nullopt;
    }
    auto bytes = files::read(configFile, 1u << 20);
    Json o = bytes ? Json::parse(*bytes, nullptr, false) : Json();
    if (!o.is_object()) {
      if (problem) *problem = configFile.string() + " is not a JSON object: not used";
      return std::nullopt;
    }
    auto field = [&](const char* k) {
      auto it = o.find(k);
      return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    c = {field("url"), field("model"), field("key")};
    if (c.url.empty()) return std::nullopt;
  }
  c.url = text::trimmed(c.url);
  while (c.url.ends_with("/")) c.url.pop_back();
  if (const std::string why = urlProblem(c.url); !why.empty()) {
    if (problem) *problem = why + ": not used";
    return std::nullopt;
  }
  return c;
}

std::optional<std::string> LanguageModel::pieceOf(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  line.remove_prefix(5);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line == "[DONE]") return std::nullopt;
  Json event = Json::parse(line, nullptr, false);
  if (!event.is_object()) return std::nullopt;
  auto choices = event.find("choices");
  if (choices == event.end() || !choices->is_array() || choices->empty() || !choices->front().is_object())
    return std::string();
  const Json& choice = choices->front();
  for (const char* holder : {"delta", "message"}) {
    auto d = choice.find(holder);
    if (d != choice.end() && d->is_object()) {
      auto content = d->find("content");
      if (content != d->end() && content->is_string()) return content->get<std::string>();
    }
  }
  return std::string();
}

std::string LanguageModel::chat(const Messages& messages,
                                const std::function<bool(const std::string&)>& onPiece) const {
  const auto bounded = boundedPayload(config_.model, messages);
  if (!bounded)
    throw Failure("That is too long to send to the language model (at most " +
                  std::to_string(maxPayload >> 10) + " KB at a time).");
  const std::string& payload = *bounded;

  // The configuration may come from anywhere a caller likes: the address is checked on every
  // question, and the transfer goes to exactly the address that was checked.
  std::string problem;
  Url url = parsedUrl(config_.url, &problem);
  if (!url) throw Failure("The language model's address is refused (" + problem + ").");
  std::string path = partOf(url.get(), CURLUPART_PATH).value_or("");
  while (path.ends_with("/")) path.pop_back();
  path += "/chat/completions";
  curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  const bool plainHttp = partOf(url.get(), CURLUPART_SCHEME) == "http";

  CURL* curl = curl_easy_init();
  if (!curl) throw Failure("The language model could not be asked (out of memory).");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: text/event-stream");
  std::string auth;
  if (!config_.key.empty()) {
    auth = "Authorization: Bearer " + config_.key;
    headers = curl_slist_append(headers, auth.c_str());
  }
  Transfer t;
  t.onPiece = &onPiece;
  curl_easy_setopt(curl, CURLOPT_CURLU, url.get());
  // Plain http goes only to this computer; a proxy from the environment would carry the key
  // across the network in the clear.
  if (plainHttp) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, received);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 180L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (auto piece = pieceOf(t.pending); piece && !piece->empty()) {  // a last line without its newline
    t.streamed = true;
    t.answer += *piece;
    onPiece(*piece);
  }
  if (rc != CURLE_OK)
    throw Failure(std::string("The language model could not be reached (") + curl_easy_strerror(rc) + ").");
  // The endpoint's own error text may echo the request, the key included: only the status is told.
  if (status < 200 || status > 299)
    throw Failure("The language model answered with an error (" + std::to_string(status) + ").");
  if (!t.streamed) {
    // An endpoint that ignored "stream" sends one JSON answer.
    Json whole = Json::parse(t.raw, nullptr, false);
    if (auto piece = whole.is_object() ? pieceOf("data: " + t.raw) : std::nullopt; piece && !piece->empty()) {
      onPiece(*piece);
      return *piece;
    }
  }
  return t.answer;
}

}  // namespace qv::service
