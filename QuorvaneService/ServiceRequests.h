#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::service {

// A request the service cannot take: its status and the sentence sent back as "error".
struct BadRequest : std::runtime_error {
  BadRequest(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;
  std::string data;
};

// The boundary of a "multipart/form-data; boundary=..." content type. Throws BadRequest.
std::string formBoundary(std::string_view contentType);
// The parts of a form body. Throws BadRequest (400) when the body is not a well-formed form.
std::vector<FormPart> parseForm(std::string_view body, std::string_view boundary);

// The samples of a WAV file as the client records it: RIFF, PCM, 16-bit, mono, 16 kHz. Throws
// BadRequest (400) for anything else.
std::vector<int16_t> readRecording(std::string_view wav);

// The JSON bodies of the endpoints. Each decoder throws BadRequest (400) for a body that is not a
// JSON object or a field of the wrong type; texts must be valid UTF-8.
struct SignInRequest {
  std::string email, password, name;
};
struct CodeRequest {
  std::string email, code, ticket, name;
};
struct CleanRequest {
  std::string text, mode, style;
  std::vector<std::string> words;
  bool corrections = false;
  std::optional<std::string> instruction;
};
struct AskRequest {
  std::string text;
  std::vector<std::pair<std::string, std::string>> history;
  bool stream = false;
};
struct SaveRequest {
  std::string text;
};
struct TranscribeRequest {
  std::vector<int16_t> samples;
  std::string language;
  std::vector<std::string> words;
};

SignInRequest decodeSignIn(std::string_view body);
CodeRequest decodeCode(std::string_view body);
CleanRequest decodeClean(std::string_view body);
AskRequest decodeAsk(std::string_view body);
SaveRequest decodeSave(std::string_view body);
TranscribeRequest decodeTranscribe(std::string_view contentType, std::string_view body);

}  // namespace qv::service
