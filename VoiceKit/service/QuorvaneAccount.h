#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ports/HttpTransport.h"
#include "ports/SecretStore.h"
#include "ports/UserDefaults.h"
#include "service/Keychain.h"
#include "support/Failure.h"
#include "support/Json.h"
#include "support/Observable.h"
#include "support/Task.h"

namespace qv {

class Settings;
struct Dropped;

// A conversation sent along with a question: (role, content) pairs, oldest
// first, role "user" or "assistant".
using ChatHistory = std::vector<std::pair<std::string, std::string>>;

// The client of the user's quorVane account service. One instance lives for the
// whole run; everything happens on the main thread except the network waits
// and the keyring's calls. Own it in a std::shared_ptr (`shared()` does): its
// requests hold it weakly while they wait.
class QuorvaneAccount : public std::enable_shared_from_this<QuorvaneAccount> {
 public:
  // Every failure of a service operation that the user sees.
  struct Failure : UserError {
    explicit Failure(std::string message) : UserError(std::move(message)) {}
    const std::string& message() const { return description(); }
  };

  // The result of `signIn`: done, or a code was emailed to finish with `signInCode`.
  struct SignIn {
    enum class Kind { done, needsCode };
    Kind kind = Kind::done;
    std::string ticket;
    int minutes = 0;

    static SignIn done() { return {}; }
    static SignIn needsCode(std::string ticket, int minutes) {
      return {Kind::needsCode, std::move(ticket), minutes};
    }
    bool operator==(const SignIn&) const = default;
  };

  // The final result of a question to the assistant.
  struct Done {
    enum class Kind { answer, note, calendar, reminder };
    Kind kind = Kind::answer;
    std::string reply;

    static std::string_view rawValue(Kind kind);
    // `answer` for a missing or unknown text.
    static Kind kindFromRaw(std::string_view raw);
    bool operator==(const Done&) const = default;
  };

  // What the assistant is doing while it answers: a status replaces the
  // previous one; a piece is appended to the answer shown so far.
  struct Progress {
    enum class Kind { status, piece };
    Kind kind = Kind::status;
    std::string text;

    static Progress status(std::string text) { return {Kind::status, std::move(text)}; }
    static Progress piece(std::string text) { return {Kind::piece, std::move(text)}; }
    bool operator==(const Progress&) const = default;
  };
  using ProgressHandler = std::function<void(const Progress&)>;

  // A request given up because its task was cancelled, before it could
  // change anything more on the service.
  struct Cancelled : std::exception {
    const char* what() const noexcept override { return "The request was cancelled."; }
  };

  static constexpr std::string_view tokenKey = "quorvane-token";
  // The service's own origin, used unless the "quorvaneServer" preference names
  // a usable one.
  static constexpr std::string_view defaultBase = "https://quorvane.com";
  static constexpr std::string_view defaultDomain = "quorvane.com";

  // The one account of the process, over the installed platform's ports; it
  // also becomes the sign-in state that `Settings::shared()` reads.
  static QuorvaneAccount& shared();

  // `settings` is read when a call needs it (the corrections preference) and
  // must outlive the account.
  QuorvaneAccount(std::shared_ptr<HttpTransport> http, std::shared_ptr<UserDefaults> defaults,
                  std::shared_ptr<SecretStore> secrets, Settings& settings);
  QuorvaneAccount(const QuorvaneAccount&) = delete;
  QuorvaneAccount& operator=(const QuorvaneAccount&) = delete;

  // The signed-in address, empty when signed out; whether a token is saved.
  Observable<std::string> email;
  Observable<bool> signedIn;

  // --- Sign-in (main thread; the results arrive there too).
  Task<SignIn> signIn(std::string email, std::string password);
  Task<> signInCode(std::string email, std::string code, std::string ticket);
  // Re-checks the saved sign-in with the service; a 401 signs out. Never fails.
  Task<> check();
  // Tells the service, then forgets the sign-in whatever it answered. Never fails.
  Task<> signOut();

  // --- Voice endpoints.
  Task<std::string> transcribe(std::string wav, std::string language, std::vector<std::string> words);
  Task<std::string> voiceClean(std::string text, std::string mode, std::string style,
                               std::vector<std::string> words,
                               std::optional<std::string> instruction = std::nullopt);
  Task<std::string> voiceToken();

  // --- Assistant endpoints.
  // Asks one question with the recent conversation; `onProgress` runs on the
  // main thread, in the order of the service's events.
  Task<Done> handle(std::string question, ChatHistory history, ProgressHandler onProgress);
  // Does what `request` asks with content the user dropped: saves it as a
  // note, works on it, works on it and saves the result, or hands it to the
  // full assistant with the rest of the conversation. Fails like the other
  // endpoints, like the clean-up command, or with `Cancelled`.
  Task<Done> handle(Dropped dropped, std::string request, ChatHistory history, ProgressHandler onProgress);
  // Saves a note; the service's confirmation, or "Saved.".
  Task<std::string> saveNote(std::string text, std::optional<std::string> about = std::nullopt);

  // --- The request path, public for tests and the fuzz targets.

  // A server address typed by the user, trimmed of spaces and tabs, when its scheme is `secure`, or
  // `plain` on this computer (127.0.0.1 or localhost); nothing otherwise.
  static std::optional<std::string> usableServer(std::string_view raw, std::string_view secure,
                                                 std::string_view plain);
  // The base URL from the "quorvaneServer" preference, or the default.
  static std::string base(const UserDefaults& defaults);
  std::string base() const { return base(*defaults_); }
  // `base` with `path` appended as path components.
  static std::string url(std::string_view base, std::string_view path);
  // "Quorvane Voice on " and the computer's name.
  static std::string deviceName();
  // An all-capitals error text of the service in sentence case; others unchanged.
  static std::string readable(std::string_view text);
  // Reads an answer: its JSON object, or Failure with the message for its
  // status. A 401 on a call made signed in signs out first.
  Json checked(int status, std::string_view data, bool signedIn);
  // A `Done` from a final answer object.
  static Done done(const Json& object);
  // The body of a transcription upload.
  static std::string multipartBody(std::string_view boundary, std::string_view wav, std::string_view language,
                                   const std::vector<std::string>& words);
  // The history sent with a question: its last 20 entries, each cut to 4,000 characters.
  static Json historyJson(const ChatHistory& history);

  // Forgets the sign-in here without telling the service.
  void signOutLocally();

 private:
  struct Call;
  // The request of a call, with the saved token when it is made signed in.
  static Task<HttpRequest> prepared(Call call);
  // Sends, then reads the answer with `answer`.
  static Task<Json> call(std::weak_ptr<QuorvaneAccount> weak, Call call);
  // `checked` for an account that may be gone (then a 401 changes nothing here).
  static Json answer(int status, std::string_view data, bool signedIn, QuorvaneAccount* account);
  static Task<> keep(std::weak_ptr<QuorvaneAccount> weak, Keychain keychain, Json object,
                     std::string typedEmail);
  static Task<SignIn> signInTask(std::weak_ptr<QuorvaneAccount> weak, Call call, std::string typedEmail);
  static Task<> signInCodeTask(std::weak_ptr<QuorvaneAccount> weak, Call call, std::string typedEmail);
  static Task<> checkTask(std::weak_ptr<QuorvaneAccount> weak, Call call);
  static Task<> signOutTask(std::weak_ptr<QuorvaneAccount> weak, Call call);
  static Task<std::string> transcribeTask(std::weak_ptr<QuorvaneAccount> weak, Call call);
  static Task<std::string> voiceCleanTask(std::weak_ptr<QuorvaneAccount> weak, Call call);
  static Task<std::string> voiceTokenTask(std::weak_ptr<QuorvaneAccount> weak, Call call);
  static Task<Done> handleTask(std::weak_ptr<QuorvaneAccount> weak, Call call, ProgressHandler onProgress);
  static Task<std::string> saveNoteTask(std::weak_ptr<QuorvaneAccount> weak, Call call);
  static Task<Done> handleDroppedTask(std::weak_ptr<QuorvaneAccount> weak, Dropped dropped,
                                      std::string request, ChatHistory history, ProgressHandler onProgress);

  // The dropped text (its first part, when long) worked on by the clean-up
  // command with `instruction`; a long text's result says it was cut.
  Task<std::string> write(const Dropped& dropped, std::string instruction);

  // A call of this account: its ports and the request, without the token yet.
  Call makeCall(std::string_view path, std::optional<std::string> body, std::string_view type, bool signedIn,
                double timeout) const;
  std::weak_ptr<QuorvaneAccount> weakSelf();

  std::shared_ptr<HttpTransport> http_;
  std::shared_ptr<UserDefaults> defaults_;
  Keychain keychain_;
  Settings& settings_;
};

// What a request of the account needs across its waits; the account itself is
// held weakly.
struct QuorvaneAccount::Call {
  std::shared_ptr<HttpTransport> http;
  Keychain keychain;
  HttpRequest request;
  bool signedIn = false;
};

}  // namespace qv
