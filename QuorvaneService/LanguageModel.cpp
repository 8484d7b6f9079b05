#include "QuorvaneService/LanguageModel.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdlib>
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

}  // namespace

LanguageModel::LanguageModel(Config config) : config_(std::move(config)) {
  static std::once_flag started;
  std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::filesystem::path LanguageModel::defaultConfigFile() {
  return xdg::configHome() / "quorvane-voice-service" / "config.json";
}

bool LanguageModel::acceptableUrl(const std::string& url) {
  if (url.starts_with("https://")) return url.size() > 8;
  if (!url.starts_with("http://")) return false;
  std::string rest = url.substr(7);
  std::string host = rest.substr(0, rest.find_first_of("/:?#"));
  if (rest.starts_with("[")) host = rest.substr(0, rest.find(']') + 1);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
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
  if (!acceptableUrl(c.url)) {
    if (problem)
      *problem = "the language model's URL must be https, or http on 127.0.0.1/localhost: not used";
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
  Json body = {{"model", config_.model}, {"stream", true}, {"messages", Json::array()}};
  for (const auto& [role, content] : messages)
    body["messages"].push_back({{"role", role}, {"content", content}});
  const std::string payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string url = config_.url + "/chat/completions";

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
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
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
  if (status < 200 || status > 299) {
    std::string detail;
    Json e = Json::parse(t.raw, nullptr, false);
    if (e.is_object()) {
      auto err = e.find("error");
      if (err != e.end() && err->is_object() && err->contains("message") && (*err)["message"].is_string())
        detail = (*err)["message"].get<std::string>();
      else if (err != e.end() && err->is_string())
        detail = err->get<std::string>();
    }
    throw Failure("The language model answered with an error (" + std::to_string(status) + ")" +
                  (detail.empty() ? std::string(".") : ": " + detail));
  }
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
