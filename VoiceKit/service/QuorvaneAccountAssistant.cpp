// The assistant endpoints: a question whose answer streams in as JSON lines,
// notes, and requests about content the user dropped.
#include "assistant/Dropped.h"
#include "cleanup/Cleanup.h"
#include "cleanup/WingCommand.h"
#include "service/QuorvaneAccount.h"
#include "service/QuorvaneMessages.h"
#include "stores/Settings.h"
#include "support/Text.h"

namespace qv {

namespace {

// Turns a question, a note or dropped content into requests, and their answers into a Done or a
// text. A question goes through handleTask, which either reports events as they stream in and ends
// on the one marked done, or reads a whole body through answer. Dropped content is first sorted
// into a job by handleDroppedTask, which then builds on saveNote, write and the question form of
// handle. It holds the account weakly between its steps: a step that finds it gone throws
// Cancelled instead of starting.
constexpr size_t historyEntries = 20;
constexpr size_t historyCharacters = 4000;
// What the clean-up model reads in one go, and the longest note description.
constexpr size_t writeCharacters = 7800;
constexpr size_t aboutCharacters = 300;

constexpr const char* savingStatus = "Saving your note";
constexpr const char* readingStatus = "Reading what you dropped";
constexpr const char* notePartOnly = " (Only the first part - it was too long for one note.)";
constexpr const char* writtenPartOnly = "\n\n(From the first part only - it was too long to read in one go.)";

const std::string* stringField(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool containsNdjson(const std::optional<std::string>& type) {
  return type && type->find("ndjson") != std::string::npos;
}

// The account, for starting the next step of a request that outlived it.
std::shared_ptr<QuorvaneAccount> alive(const std::weak_ptr<QuorvaneAccount>& weak) {
  auto self = weak.lock();
  if (!self) throw QuorvaneAccount::Cancelled();
  return self;
}

Task<std::string> withCutNote(Task<std::string> written, bool tooLong) {
  std::string text = co_await written;
  if (tooLong) text += writtenPartOnly;
  co_return text;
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
  // A new kind has to be added to this list as well as to rawValue, or its text is read as answer.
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
  // With 25 entries start is 5, so entries 5 to 24 go out, still oldest first. With 20 or fewer it
  // is 0, and the test keeps the unsigned subtraction from wrapping.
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

  // Both conditions count: an error status goes to the whole-body path even when sent as lines, so
  // that answer can sign out on a 401.
  if (status >= 200 && status <= 299 && containsNdjson(reader->head().header("Content-Type"))) {
    std::string text;
    bool broke = false;
    for (;;) {
      std::optional<std::string> line;
      try {
        line = co_await reader->next();
      } catch (const HttpError&) {
        // line stays empty after the error, so the loop ends just as at a normal end; broke
        // remembers the difference for the message below.
        broke = true;
      }
      if (!line) break;
      Json event = Json::parse(*line, nullptr, false);
      // Blank or malformed lines are skipped and do not end the stream.
      if (!event.is_object()) continue;
      if (const std::string* error = stringField(event, "error")) {
        // An empty text is no message, as in a whole answer: the user still reads a sentence.
        throw Failure(error->empty() ? messages::failedWithStatus(status) : readable(*error));
      }
      if (auto it = event.find("done"); it != event.end() && *it == true) {
        // The reply comes from this event, not from the pieces joined so far, and done throws
        // sentNothing if it is missing or empty.
        Done result = done(event);
        co_return result;
      }
      if (const std::string* said = stringField(event, "status"); said && onProgress)
        onProgress(Progress::status(*said));
      if (const std::string* delta = stringField(event, "delta"); delta && !delta->empty()) {
        // Collected even without a handler, for the partial answer after the loop.
        text += *delta;
        if (onProgress) onProgress(Progress::piece(*delta));
      }
    }
    // Whatever came before the stream stopped is still worth showing.
    if (!text.empty()) {
      // This also covers a stream that ended normally without a done event. The pieces Hel and lo
      // give Hello with a trailing ellipsis, and the kind stays answer.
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
      // Lines are joined with newlines, which JSON ignores between tokens. A connection lost here
      // fails outright, as half an object cannot be read.
      body += *line;
      body += '\n';
    }
  } catch (const HttpError&) {
    throw Failure(messages::unreachable);
  }
  // Locked after the last wait, so an account that went away meanwhile is null here; a 401 then
  // fails without signing anything out.
  auto self = weak.lock();
  Json object = answer(status, body, true, self.get());
  Done result = done(object);
  co_return result;
}

Task<std::string> QuorvaneAccount::saveNote(std::string text, std::optional<std::string> about) {
  // An about of Recipe and a text of Eggs give Recipe, a colon, an empty line, then Eggs.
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

// --- Requests about dropped content.

Task<QuorvaneAccount::Done> QuorvaneAccount::handle(Dropped dropped, std::string request, ChatHistory history,
                                                    ProgressHandler onProgress) {
  return handleDroppedTask(weakSelf(), std::move(dropped), std::move(request), std::move(history),
                           std::move(onProgress));
}

Task<QuorvaneAccount::Done> QuorvaneAccount::handleDroppedTask(std::weak_ptr<QuorvaneAccount> weak,
                                                               Dropped dropped, std::string request,
                                                               ChatHistory history,
                                                               ProgressHandler onProgress) {
  const Dropped::Job job = Dropped::job(request);
  // onProgress is captured by reference; both live in the coroutine's frame, so the reference
  // stays valid across the waits. An empty handler is allowed.
  auto report = [&onProgress](const char* status) {
    if (onProgress) onProgress(Progress::status(status));
  };
  Done result;
  switch (job.kind) {
    case Dropped::Job::Kind::note: {
      report(savingStatus);
      std::optional<std::string> about;
      if (job.about) about = text::graphemePrefix(*job.about, aboutCharacters);
      // The strong reference from alive ends with this statement. Inside the co_await expression
      // below it would last through the wait and keep the account alive, so the two stay apart, as
      // in the other jobs.
      Task<std::string> saving = alive(weak)->saveNote(dropped.text, std::move(about));
      std::string message = co_await saving;
      result.kind = Done::Kind::note;
      result.reply = dropped.cut ? message + notePartOnly : message;
      break;
    }
    case Dropped::Job::Kind::write: {
      report(readingStatus);
      Task<std::string> writing = alive(weak)->write(dropped, job.request);
      result.reply = co_await writing;
      break;
    }
    case Dropped::Job::Kind::writeAndSave: {
      report(readingStatus);
      Task<std::string> writing = alive(weak)->write(dropped, job.request);
      std::string written = co_await writing;
      // Nothing is saved for a request the user has already given up on.
      if (cancelled()) throw Cancelled();
      report(savingStatus);
      // written already ends with the cut notice from write when the text was too long, so the
      // saved note carries it and notePartOnly is not added.
      Task<std::string> saving = alive(weak)->saveNote(written);
      std::string message = co_await saving;
      result.kind = Done::Kind::note;
      result.reply = message + "\n\n" + written;
      break;
    }
    case Dropped::Job::Kind::assist: {
      Dropped::Line line = dropped.line(job.request);
      // The drop's messages come last, right before the request about them.
      history.insert(history.end(), line.before.begin(), line.before.end());
      // historyJson keeps the last 20 entries, so with 20 earlier messages and 2 from the drop,
      // the 2 oldest are left out.
      Task<Done> asking = alive(weak)->handle(std::move(line.text), std::move(history), onProgress);
      result = co_await asking;
      break;
    }
  }
  co_return result;
}

Task<std::string> QuorvaneAccount::write(const Dropped& dropped, std::string instruction) {
  // Exactly 7800 characters still fit; dropped.cut also counts, since a text cut earlier is
  // incomplete however short it is now.
  const bool tooLong = dropped.cut || text::graphemeCount(dropped.text) > writeCharacters;
  WingCommand command{text::graphemePrefix(dropped.text, writeCharacters), std::move(instruction), false};
  // Read now, like every other request that sends the vocabulary.
  std::vector<std::string> words = Settings::words(settings_.vocabulary.get());
  // write is no coroutine: it reads dropped and settings_ before it returns, and withCutNote adds
  // the notice after the wait.
  return withCutNote(Cleanup::command(std::move(command), std::nullopt, std::move(words), *this), tooLong);
}

}  // namespace qv
