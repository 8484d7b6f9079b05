// The assistant endpoints: a question whose answer streams in as JSON lines,
// and notes.
#include "service/QuorvaneAccount.h"
#include "service/QuorvaneMessages.h"
#include "support/Text.h"

namespace qv {

namespace {

constexpr size_t historyEntries = 20;
constexpr size_t historyCharacters = 4000;

const std::string* stringField(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool containsNdjson(const std::optional<std::string>& type) {
  return type && type->find("ndjson") != std::string::npos;
}

}  // namespace

std::string_view QuorvaneAccount::Done::rawValue(Kind kind) {
  switch (kind) {
    case Kind::answer:
      return "answer";
    case Kind::note:
      return "note";
    case Kind::calendar:
      return "calendar";
    case Kind::reminder:
      return "reminder";
  }
  return "answer";
}

QuorvaneAccount::Done::Kind QuorvaneAccount::Done::kindFromRaw(std::string_view raw) {
  for (Kind k : {Kind::answer, Kind::note, Kind::calendar, Kind::reminder})
    if (rawValue(k) == raw) return k;
  return Kind::answer;
}

QuorvaneAccount::Done QuorvaneAccount::done(const Json& object) {
  const std::string* reply = object.is_object() ? stringField(object, "reply") : nullptr;
  if (!reply || reply->empty()) throw Failure(messages::sentNothing);
  const std::string* kind = stringField(object, "kind");
  Done result;
  result.kind = kind ? Done::kindFromRaw(*kind) : Done::Kind::answer;
  result.reply = *reply;
  return result;
}

Json QuorvaneAccount::historyJson(const ChatHistory& history) {
  Json out = Json::array();
  size_t start = history.size() > historyEntries ? history.size() - historyEntries : 0;
  for (size_t i = start; i < history.size(); ++i) {
    Json entry = {{"role", history[i].first},
                  {"content", text::graphemePrefix(history[i].second, historyCharacters)}};
    out.push_back(std::move(entry));
  }
  return out;
}

Task<QuorvaneAccount::Done> QuorvaneAccount::handle(std::string question, ChatHistory history,
                                                    ProgressHandler onProgress) {
  Json body = {{"text", std::move(question)}, {"history", historyJson(history)}, {"stream", true}};
  std::string encodedBody = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return handleTask(weakSelf(),
                    makeCall("desktop-api/do", std::move(encodedBody), "application/json", true, 90),
                    std::move(onProgress));
}

Task<QuorvaneAccount::Done> QuorvaneAccount::handleTask(std::weak_ptr<QuorvaneAccount> weak, Call c,
                                                        ProgressHandler onProgress) {
  HttpRequest request = co_await prepared(c);
  std::unique_ptr<HttpLineReader> reader;
  try {
    reader = co_await c.http->open(std::move(request));
  } catch (const HttpError&) {
    throw Failure(messages::unreachable);
  }
  const int status = reader->head().status;

  if (status >= 200 && status <= 299 && containsNdjson(reader->head().header("Content-Type"))) {
    std::string text;
    bool broke = false;
    for (;;) {
      std::optional<std::string> line;
      try {
        line = co_await reader->next();
      } catch (const HttpError&) {
        broke = true;
      }
      if (!line) break;
      Json event = Json::parse(*line, nullptr, false);
      if (!event.is_object()) continue;
      if (const std::string* error = stringField(event, "error")) throw Failure(readable(*error));
      if (auto it = event.find("done"); it != event.end() && *it == true) {
        Done result = done(event);
        co_return result;
      }
      if (const std::string* said = stringField(event, "status"); said && onProgress)
        onProgress(Progress::status(*said));
      if (const std::string* delta = stringField(event, "delta"); delta && !delta->empty()) {
        text += *delta;
        if (onProgress) onProgress(Progress::piece(*delta));
      }
    }
    // Whatever came before the stream stopped is still worth showing.
    if (!text.empty()) {
      Done partial;
      partial.reply = text + " \u2026";
      co_return partial;
    }
    throw Failure(broke ? messages::connectionLost : messages::sentNothing);
  }

  // Not a line stream: one object, read like any other answer.
  std::string body;
  try {
    while (std::optional<std::string> line = co_await reader->next()) {
      body += *line;
      body += '\n';
    }
  } catch (const HttpError&) {
    throw Failure(messages::unreachable);
  }
  auto self = weak.lock();
  Json object = answer(status, body, true, self.get());
  Done result = done(object);
  co_return result;
}

Task<std::string> QuorvaneAccount::saveNote(std::string text, std::optional<std::string> about) {
  std::string note = about ? *about + ":\n\n" + text : text;
  Json body = {{"text", std::move(note)}};
  std::string encodedBody = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return saveNoteTask(weakSelf(),
                      makeCall("desktop-api/save", std::move(encodedBody), "application/json", true, 90));
}

Task<std::string> QuorvaneAccount::saveNoteTask(std::weak_ptr<QuorvaneAccount> weak, Call c) {
  Json object = co_await call(weak, std::move(c));
  const std::string* message = stringField(object, "message");
  if (message && !message->empty()) co_return *message;
  co_return std::string(messages::saved);
}

}  // namespace qv
