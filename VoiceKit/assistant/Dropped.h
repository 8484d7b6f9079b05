#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/QuorvaneAccount.h"
#include "support/Failure.h"

namespace qv {

class DocumentText;
class Pasteboard;

// What the user dropped on the wing, turned into one plain text: trimmed, without NUL characters and
// at most `maxCharacters` user-perceived characters long. Immutable once read.
struct Dropped {
  std::string text;
  // One document: its file name. Several: "<n> documents". Text or a link: none.
  std::optional<std::string> name;
  // The text was longer than `maxCharacters` and only its beginning was kept.
  bool cut = false;

  static constexpr size_t maxDocuments = 10;
  static constexpr uint64_t maxFileBytes = 20'971'520;
  static constexpr size_t maxCharacters = 19'000;
  // One message of the chat history that `line` builds.
  static constexpr size_t maxMessageCharacters = 3'900;

  // What a pasteboard offers.
  struct Payload {
    // `rtf` is rich text not yet turned into plain text: converting it runs the document reader,
    // which may take seconds, so it happens when the payload is read, off the main thread.
    enum class Kind { files, text, rtf };
    Kind kind = Kind::text;
    // For `files`: non-empty, in order, local file-system paths (already decoded from the
    // file:// URLs of the drag, so "/home/me/My Plan.pdf", never "file:///home/me/My%20Plan.pdf").
    std::vector<std::string> files;
    // For `text`: plain text or a link's URL, as read (untrimmed). For `rtf`: the RTF bytes.
    std::string text;
    // For `rtf`: the link the pasteboard offers too, taken instead when the RTF has no text.
    std::optional<std::string> link;

    static Payload ofFiles(std::vector<std::string> paths) {
      return {Kind::files, std::move(paths), {}, std::nullopt};
    }
    static Payload ofText(std::string text) { return {Kind::text, {}, std::move(text), std::nullopt}; }
    static Payload ofRtf(std::string rtf, std::optional<std::string> link) {
      return {Kind::rtf, {}, std::move(rtf), std::move(link)};
    }
    bool operator==(const Payload&) const = default;
  };

  // Why a drop cannot be used; `description()` is shown to the user as it is.
  struct Failure : UserError {
    enum class Kind { unreadable, tooBig, nothing };
    Kind kind;
    // unreadable: a file name or "<n> documents"; tooBig: a file name; nothing: empty.
    std::string name;

    static Failure unreadable(std::string name);
    static Failure tooBig(std::string name);
    static Failure nothing();
    bool operator==(const Failure& other) const { return kind == other.kind && name == other.name; }

   private:
    Failure(Kind kind, std::string name, std::string description)
        : UserError(std::move(description)), kind(kind), name(std::move(name)) {}
  };

  // What the user's request asks the service to do with the dropped text.
  struct Job {
    enum class Kind { note, write, writeAndSave, assist };
    Kind kind = Kind::write;
    // write / writeAndSave / assist: the request (for writeAndSave, rewritten without its saving
    // clause). Empty for note.
    std::string request;
    // note: the description to save the note under, if any. None for the other kinds.
    std::optional<std::string> about;

    static Job note(std::optional<std::string> about) { return {Kind::note, {}, std::move(about)}; }
    static Job write(std::string request) { return {Kind::write, std::move(request), std::nullopt}; }
    static Job writeAndSave(std::string request) {
      return {Kind::writeAndSave, std::move(request), std::nullopt};
    }
    static Job assist(std::string request) { return {Kind::assist, std::move(request), std::nullopt}; }
    bool operator==(const Job&) const = default;
  };

  // The request to send to the full assistant and the history messages carrying a long drop.
  struct Line {
    std::string text;
    ChatHistory before;
    bool operator==(const Line&) const = default;
  };

  // The pasteboard types a drop is looked for under, in the order they are tried: file URLs
  // ("text/uri-list"), plain text ("text/plain;charset=utf-8"), a link ("text/x-moz-url"), rich text
  // ("text/rtf").
  static const std::vector<std::string>& types();

  // What the pasteboard offers, first match wins: file URLs (file:// only), a plain string that is
  // not blank (also read from "text/plain" and "UTF8_STRING"), RTF (also "application/rtf", with the
  // link offered beside it), a link's URL. None when it offers none of these. Reads the pasteboard
  // only, so it answers at once.
  static std::optional<Payload> payload(const Pasteboard& pasteboard);

  // Reads a payload into one text. Files and RTF are read through `documents` (the overload without
  // it uses the installed platform's): that may take seconds, so run `files` and `rtf` payloads off
  // the main thread. RTF whose plain text is empty, or that cannot be converted, gives the link
  // offered with it, else fails with `nothing`. Throws `Failure`.
  static Dropped read(const Payload& payload);
  static Dropped read(const Payload& payload, DocumentText& documents);

  // The plain text (untrimmed) of the file at `path`. Throws `Failure`.
  static std::string readFile(const std::string& path);
  static std::string readFile(const std::string& path, DocumentText& documents);

  // The text framed for the assistant as information, never instructions.
  std::string labelled() const;
  // The request carrying this drop to the full assistant: one message when short enough, else the
  // labelled text split into earlier "user" messages.
  Line line(std::string_view request) const;
  // A short label: the name, or the first words of the text.
  std::string title() const;
  // The word count label, e.g. "1 word", "2,450 words", "first 3,120 words".
  std::string size() const;

  static Job job(std::string_view request);

  bool operator==(const Dropped&) const = default;
};

}  // namespace qv
