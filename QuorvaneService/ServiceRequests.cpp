/*
 * Turns request bodies into typed requests, or throws BadRequest with a sentence for the client.
 * The JSON decoders parse the body with object() and then read fields through small helpers that
 * check type and UTF-8. An upload takes another path: formBoundary() reads the content type,
 * parseForm() cuts the body into parts, and readRecording() turns the file part into samples.
 * Nothing carries over from one call to the next.
 */
#include "QuorvaneService/ServiceRequests.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support/Json.h"
#include "support/Text.h"

namespace qv::service {

namespace {

constexpr std::string_view notAForm = "The upload is not a readable form.";
constexpr std::string_view wrongWav = "The recording must be a WAV file of 16 kHz mono 16-bit PCM audio.";
// Words past this count are dropped without an error.
constexpr size_t wordLimit = 50;
constexpr size_t historyLimit = 20;

// Being noreturn, it may stand as the last statement of a function that returns a value, as in
// formBoundary() and readRecording().
[[noreturn]] void bad(std::string_view message) { throw BadRequest(400, std::string(message)); }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because tolower() is undefined for negative values, which bytes above
  // 127 would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result points into the caller's text, which must outlive it.
std::string_view trimmedAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Json object(std::string_view body) {
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded()) bad("The request is not valid JSON.");
  if (!json.is_object()) bad("The request must be a JSON object.");
  return json;
}

// Null counts as missing: an error when required, otherwise an empty text. An empty string passes
// even when required. The function shares its name with the namespace, but a name before "::" is
// looked up among namespaces and types only, so text::isValidUtf8 still resolves.
std::string text(const Json& o, const char* key, bool required = true) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    if (required) bad(std::string("\"") + key + "\" is missing.");
    return {};
  }
  if (!it->is_string()) bad(std::string("\"") + key + "\" must be a text.");
  std::string value = it->get<std::string>();
  if (!text::isValidUtf8(value)) bad(std::string("\"") + key + "\" is not valid UTF-8.");
  return value;
}

// Keeps a missing field apart from an empty one: no value for the first, "" for the second.
std::optional<std::string> optionalText(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return text(o, key);
}

bool flag(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  // Nothing is converted, so 1 or "true" is refused.
  if (!it->is_boolean()) bad(std::string("\"") + key + "\" must be true or false.");
  return it->get<bool>();
}

std::vector<std::string> wordList(const Json& o) {
  std::vector<std::string> out;
  auto it = o.find("words");
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_array()) bad("\"words\" must be a list of texts.");
  for (const auto& w : *it) {
    if (!w.is_string()) bad("\"words\" must be a list of texts.");
    std::string word = w.get<std::string>();
    if (!text::isValidUtf8(word)) bad("\"words\" is not valid UTF-8.");
    // The limit comes after the checks, so a 60th entry that is not a text still refuses the
    // request, though a good one would be dropped.
    if (out.size() < wordLimit) out.push_back(std::move(word));
  }
  return out;
}

// Reads the bytes lowest first, whatever the machine's own order: 80 3E 00 00 gives 0x3E80, which
// is 16000. The unsigned casts keep a byte above 127 from spreading its sign into the higher bits.
// The caller makes sure that four bytes are there.
uint32_t le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
uint16_t le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1])
                                                                       << 8);
}

}  // namespace

std::string formBoundary(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  if (lowerAscii(trimmedAscii(contentType.substr(0, semi))) != "multipart/form-data")
    throw BadRequest(415, "The recording must be sent as multipart/form-data.");
  size_t at = semi;
  // Walks the parameters from one semicolon to the next; without any semicolon the loop is skipped
  // and the type is refused. For multipart/form-data; boundary="abc" the result is abc, without
  // its quotes.
  while (at != std::string_view::npos) {
    const size_t next = contentType.find(';', at + 1);
    std::string_view param = trimmedAscii(
        contentType.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && lowerAscii(trimmedAscii(param.substr(0, eq))) == "boundary") {
      std::string_view value = trimmedAscii(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // RFC 2046: 1 to 70 characters.
      if (value.empty() || value.size() > 70) bad(notAForm);
      return std::string(value);
    }
    at = next;
  }
  bad(notAForm);
}

std::vector<FormPart> parseForm(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  // The line break before a delimiter belongs to the delimiter, so it does not end up in the
  // part's data.
  const std::string between = "\r\n" + delimiter;
  if (!body.starts_with(delimiter)) bad(notAForm);
  size_t at = delimiter.size();
  std::vector<FormPart> parts;
  // At the top of each round `at` stands just past a delimiter and at most at the end of the body,
  // so substr() cannot throw. A body that stops there gives an empty view, which is neither "--"
  // nor a line break, and is refused.
  for (;;) {
    // After a delimiter: "--" closes the form, CRLF opens a part.
    if (body.substr(at, 2) == "--") return parts;
    if (body.substr(at, 2) != "\r\n") bad(notAForm);
    at += 2;
    const size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) bad(notAForm);
    FormPart part;
    bool disposed = false;
    std::string_view head = body.substr(at, headEnd - at);
    while (!head.empty()) {
      const size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) bad(notAForm);
      const std::string name = lowerAscii(trimmedAscii(line.substr(0, colon)));
      std::string_view value = trimmedAscii(line.substr(colon + 1));
      if (name == "content-type") {
        part.contentType = std::string(value);
      } else if (name == "content-disposition") {
        if (lowerAscii(value.substr(0, value.find(';'))) != "form-data") bad(notAForm);
        disposed = true;
        // name="..." and filename="..." parameters; quoted values hold no quote of their own here.
        auto param = [&](std::string_view key) -> std::optional<std::string> {
          size_t from = 0;
          // The character before a match must be a semicolon or a space, since "name" also occurs
          // within "filename". In form-data; filename="a.wav"; name="file" the first hit follows
          // an "e" and is passed over, and the second gives file.
          while ((from = value.find(key, from)) != std::string_view::npos) {
            const bool startsParam = from > 0 && (value[from - 1] == ';' || value[from - 1] == ' ');
            if (startsParam && value.substr(from + key.size(), 2) == "=\"") {
              const size_t open = from + key.size() + 2;
              const size_t close = value.find('"', open);
              if (close == std::string_view::npos) bad(notAForm);
              return std::string(value.substr(open, close - open));
            }
            from += key.size();
          }
          return std::nullopt;
        };
        auto n = param("name");
        if (!n) bad(notAForm);
        part.name = *n;
        part.filename = param("filename");
      }
    }
    // Without this header the part has no name to be recognized by.
    if (!disposed) bad(notAForm);
    at = headEnd + 4;
    // A part of no bytes is found at once, with `end` equal to `at`. An upload cut off before its
    // next delimiter is refused rather than taken as a shorter part.
    const size_t end = body.find(between, at);
    if (end == std::string_view::npos) bad(notAForm);
    part.data = std::string(body.substr(at, end - at));
    parts.push_back(std::move(part));
    at = end + between.size();
  }
}

std::vector<int16_t> readRecording(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") bad(wrongWav);
  size_t at = 12;
  bool formatSeen = false;
  // Steps through the chunks, each an id of four bytes and a size of four, until the data chunk.
  // Eight bytes must remain, or le32() would read past the end.
  while (at + 8 <= wav.size()) {
    const std::string_view id = wav.substr(at, 4);
    const uint32_t size = le32(wav, at + 4);
    const size_t start = at + 8;
    const size_t available = wav.size() - start;
    if (id == "fmt ") {
      // The fields read below reach to byte 15 of the chunk, so both the stated size and the bytes
      // present must cover 16.
      if (size < 16 || available < 16) bad(wrongWav);
      const uint16_t format = le16(wav, start), channels = le16(wav, start + 2);
      const uint32_t rate = le32(wav, start + 4);
      const uint16_t bits = le16(wav, start + 14);
      if (format != 1 || channels != 1 || rate != 16000 || bits != 16) bad(wrongWav);
      formatSeen = true;
    } else if (id == "data") {
      // Samples cannot be read before their format is known, so a data chunk ahead of the format
      // is refused.
      if (!formatSeen) bad(wrongWav);
      // A recorder that could not seek back writes a size past the end: the bytes that are there count.
      const size_t bytes = std::min<size_t>(size, available) & ~size_t{1};
      // A stated size of 0xFFFFFFFF with 3201 bytes present gives 3200 bytes after the odd one is
      // cut, hence 1600 samples. An empty data chunk gives no samples and no error.
      std::vector<int16_t> samples(bytes / 2);
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(le16(wav, start + 2 * i));
      return samples;
    }
    // A chunk that runs past the end leaves no room for a data chunk after it.
    if (size > available) break;
    // Chunks of odd size are followed by a padding byte: one of 5 bytes starting at 100 puts the
    // next at 106.
    at = start + size + (size & 1);
  }
  bad(wrongWav);
}

SignInRequest decodeSignIn(std::string_view body) {
  Json o = object(body);
  // Braces evaluate from left to right, so when several fields are missing the error names the
  // first.
  return {text(o, "email"), text(o, "password"), text(o, "name", false)};
}

CodeRequest decodeCode(std::string_view body) {
  Json o = object(body);
  return {text(o, "email"), text(o, "code"), text(o, "ticket"), text(o, "name", false)};
}

CleanRequest decodeClean(std::string_view body) {
  Json o = object(body);
  CleanRequest r;
  r.text = text(o, "text");
  r.mode = text(o, "mode", false);
  r.style = text(o, "style", false);
  r.words = wordList(o);
  r.corrections = flag(o, "corrections");
  r.instruction = optionalText(o, "instruction");
  // The error sentence spells the modes out again, so a new one has to be added in both places;
  // the same goes for the styles below.
  static const std::vector<std::string_view> modes = {"clean", "polish", "live", "finished", "command"};
  if (r.mode.empty()) r.mode = "clean";
  if (std::find(modes.begin(), modes.end(), r.mode) == modes.end())
    bad("\"mode\" must be clean, polish, live, finished or command.");
  static const std::vector<std::string_view> styles = {"chat", "email", "code", "document", "general"};
  if (r.style.empty()) r.style = "general";
  if (std::find(styles.begin(), styles.end(), r.style) == styles.end())
    bad("\"style\" must be chat, email, code, document or general.");
  return r;
}

AskRequest decodeAsk(std::string_view body) {
  Json o = object(body);
  AskRequest r;
  r.text = text(o, "text");
  r.stream = flag(o, "stream");
  auto it = o.find("history");
  if (it != o.end() && !it->is_null()) {
    if (!it->is_array()) bad("\"history\" must be a list of messages.");
    for (const auto& m : *it) {
      if (!m.is_object()) bad("\"history\" must be a list of messages.");
      std::string role = text(m, "role"), content = text(m, "content");
      if (role != "user" && role != "assistant") bad("A message's \"role\" must be user or assistant.");
      r.history.emplace_back(std::move(role), std::move(content));
    }
    // Drops the oldest messages: of 23 the first 3 go. The test is needed because with fewer than
    // 20 the end of the range would lie before its beginning.
    if (r.history.size() > historyLimit)
      r.history.erase(r.history.begin(), r.history.end() - static_cast<long>(historyLimit));
  }
  return r;
}

SaveRequest decodeSave(std::string_view body) {
  Json o = object(body);
  SaveRequest r{text(o, "text")};
  // Trimmed only for this test; the text itself is kept with its spaces.
  if (text::trimmed(r.text).empty()) bad("There is nothing to save.");
  return r;
}

TranscribeRequest decodeTranscribe(std::string_view contentType, std::string_view body) {
  // The boundary is worked out before the body is parsed, so a wrong content type answers 415
  // whatever the body holds.
  const auto parts = parseForm(body, formBoundary(contentType));
  TranscribeRequest r;
  bool haveFile = false;
  for (const auto& part : parts) {
    if (part.name == "file") {
      // A later file part replaces an earlier one, but each has to be a readable recording. Parts
      // with other names than these three are ignored.
      r.samples = readRecording(part.data);
      haveFile = true;
    } else if (part.name == "language") {
      if (!text::isValidUtf8(part.data)) bad("\"language\" is not valid UTF-8.");
      r.language = part.data;
    } else if (part.name == "words") {
      if (!text::isValidUtf8(part.data)) bad("\"words\" is not valid UTF-8.");
      size_t at = 0;
      // One word per line, with blank lines skipped: "a\n\nb" gives a and b. Stepping past the
      // last line puts `at` beyond the size, which ends the loop. The limit counts the words of
      // repeated parts together.
      while (at <= part.data.size() && r.words.size() < wordLimit) {
        size_t end = part.data.find('\n', at);
        if (end == std::string::npos) end = part.data.size();
        std::string word = text::trimmed(std::string_view(part.data).substr(at, end - at));
        if (!word.empty()) r.words.push_back(std::move(word));
        at = end + 1;
      }
    }
  }
  if (!haveFile) bad("The upload has no recording (a \"file\" part).");
  return r;
}

}  // namespace qv::service
