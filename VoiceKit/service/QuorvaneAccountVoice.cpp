// The voice endpoints: transcription of a recording, clean-up, and the token of
// the streaming recognizer.
#include "service/QuorvaneAccount.h"
#include "service/QuorvaneMessages.h"
#include "stores/Settings.h"
#include "support/Text.h"
#include "support/Uuid.h"

namespace qv {

namespace {

// Both requests that carry a word list share this cap: multipartBody stops its loop here and
// voiceClean cuts its list through firstWords.
constexpr size_t maxWords = 50;

// Keeps the front of the list, so earlier words win: 60 words come back as the first 50, while 50
// or fewer come back unchanged.
std::vector<std::string> firstWords(std::vector<std::string> words) {
  if (words.size() > maxWords) words.resize(maxWords);
  return words;
}

}  // namespace

std::string QuorvaneAccount::multipartBody(std::string_view boundary, std::string_view wav,
                                           std::string_view language, const std::vector<std::string>& words) {
  std::string body;
  // Appends one plain form part. The closing line break matters, because the next delimiter has to
  // start on its own line.
  auto field = [&](std::string_view name, std::string_view value) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  };
  // Empty fields are left out altogether rather than sent blank.
  if (!language.empty()) field("language", language);
  if (!words.empty()) {
    std::string joined;
    for (size_t i = 0; i < words.size() && i < maxWords; ++i) {
      // The break goes before each word but the first, so nothing trails the last one.
      if (i > 0) joined += '\n';
      joined += words[i];
    }
    field("words", joined);
  }
  // Written by hand because the field helper adds neither a file name nor a content type.
  body += "--";
  body += boundary;
  body +=
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\nContent-Type: "
      "audio/wav\r\n\r\n";
  body += wav;
  // The two dashes after this last boundary mark the end of the form.
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

Task<std::string> QuorvaneAccount::transcribe(std::string wav, std::string language,
                                              std::vector<std::string> words) {
  // A fresh boundary each time, so no recording can contain it by chance twice.
  std::string boundary = "quorvane-" + Uuid::random().string();
  std::string body = multipartBody(boundary, wav, language, words);
  // The header has to name the same boundary that multipartBody put between the parts, or the
  // receiver cannot split them.
  return transcribeTask(weakSelf(), makeCall("desktop-api/voice/transcribe", std::move(body),
                                             "multipart/form-data; boundary=" + boundary, true, 90));
}

Task<std::string> QuorvaneAccount::transcribeTask(std::weak_ptr<QuorvaneAccount> weak, Call c) {
  Json object = co_await call(weak, std::move(c));
  auto it = object.find("text");
  // Only a missing or non-string text is a failure; an empty one passes, so the caller has to
  // expect it.
  if (it == object.end() || !it->is_string()) throw Failure(messages::noWords);
  co_return text::trimmed(it->get<std::string>());
}

Task<std::string> QuorvaneAccount::voiceClean(std::string text, std::string mode, std::string style,
                                              std::vector<std::string> words,
                                              std::optional<std::string> instruction) {
  // The mode is copied while the text and style are moved, because the timeout below still reads
  // it.
  Json body = {{"text", std::move(text)},
               {"mode", mode},
               {"style", std::move(style)},
               {"words", firstWords(std::move(words))},
               // Read now: the user may have changed it since the dictation began.
               {"corrections", settings_.corrections.get()}};
  if (instruction) body["instruction"] = std::move(*instruction);
  // Live polishing is only worth it while the user is still looking.
  double timeout = mode == "live" ? 15 : 30;
  // Invalid UTF-8 is replaced in the output; the default handler would throw here instead.
  std::string encodedBody = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return voiceCleanTask(weakSelf(), makeCall("desktop-api/voice/clean", std::move(encodedBody),
                                             "application/json", true, timeout));
}

// More lenient than transcribeTask: a missing or non-string text ends as an empty string, not a
// Failure, and a returned text keeps its outer spaces.
Task<std::string> QuorvaneAccount::voiceCleanTask(std::weak_ptr<QuorvaneAccount> weak, Call c) {
  Json object = co_await call(weak, std::move(c));
  auto it = object.find("text");
  // An empty answer is the caller's to judge.
  if (it == object.end() || !it->is_string()) co_return std::string();
  co_return it->get<std::string>();
}

Task<std::string> QuorvaneAccount::voiceToken() {
  return voiceTokenTask(weakSelf(),
                        makeCall("desktop-api/voice/token", std::string("{}"), "application/json", true, 15));
}

Task<std::string> QuorvaneAccount::voiceTokenTask(std::weak_ptr<QuorvaneAccount> weak, Call c) {
  Json object = co_await call(weak, std::move(c));
  auto it = object.find("token");
  // The type check has to come before get_ref, which throws on a non-string. An empty token is
  // refused like a missing one.
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    throw Failure(messages::voiceUnavailable);
  co_return it->get<std::string>();
}

}  // namespace qv
