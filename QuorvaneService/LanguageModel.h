#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::service {

// An OpenAI-compatible chat endpoint (a local llama.cpp server or Ollama, or a hosted one), asked
// with streamed answers.
class LanguageModel {
 public:
  struct Config {
    std::string url;    // the API base, such as "http://127.0.0.1:8080/v1"
    std::string model;  // the model name the endpoint knows
    std::string key;    // sent as a bearer token when not empty
  };
  // The endpoint failed or could not be reached; `what()` says how, for the user, and never
  // repeats what the endpoint said (it can echo the request with its key).
  struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  using Messages = std::vector<std::pair<std::string, std::string>>;  // (role, content)

  // The configuration from the environment (QUORVANE_MODEL_URL, QUORVANE_MODEL_NAME,
  // QUORVANE_MODEL_KEY), else from the service's config file (a JSON object with "url", "model" and
  // "key"), which is read only when no one but its owner can read it. Nothing when neither names
  // a URL. `problem` gets a line for the log when a setting is refused.
  static std::optional<Config> configured(const std::filesystem::path& configFile, std::string* problem);
  // $XDG_CONFIG_HOME/quorvane-voice-service/config.json
  static std::filesystem::path defaultConfigFile();
  // Plain http only to this computer (127.0.0.0/8, ::1, localhost): a key must not cross a network
  // in the clear. No name or password in the address either: the key belongs in "key".
  static bool acceptableUrl(const std::string& url);
  // Why `url` is refused, as a line for the log (it never repeats the address), or empty.
  static std::string urlProblem(const std::string& url);

  // Sets up libcurl once for the process (its global start is not safe to race with transfers).
  explicit LanguageModel(Config config);

  // The most one question sends. Leading "system" messages and the last message are always sent;
  // the turns between them are the conversation so far, of which the most recent that fit go along.
  static constexpr size_t maxPayload = 256u << 10;

  // Asks with `messages`; every piece of the answer goes to `onPiece` as it arrives (on the
  // calling thread), which returns false to give up. Returns the whole answer. Throws Failure,
  // also when the messages that are always sent do not fit in `maxPayload`.
  std::string chat(const Messages& messages, const std::function<bool(const std::string&)>& onPiece) const;

  const Config& config() const { return config_; }
  // The address for the log: scheme, host, port and path only, so that nothing secret that an
  // address can carry (a name, a password, a key in the query) gets written down.
  std::string shownUrl() const;

  // The text pieces of one line of a server-sent event stream ("data: {...}"); "[DONE]" and other
  // lines give none.
  static std::optional<std::string> pieceOf(std::string_view line);

 private:
  Config config_;
};

}  // namespace qv::service
