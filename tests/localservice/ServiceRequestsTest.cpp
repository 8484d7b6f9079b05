// The local service's reading of uploads: the form around the recording and the WAV inside it.
#include <gtest/gtest.h>

#include <cstring>

#include "QuorvaneService/ServiceRequests.h"
#include "service/QuorvaneAccount.h"

namespace qv::service {
namespace {

// Builds WAV files and form bodies byte by byte and checks what readRecording and decodeTranscribe
// make of them: samples and fields from good input, a BadRequest with its status from bad. The
// chunk, fmt and riff helpers nest into a whole file, so a case can spoil one property and keep
// the rest valid. The form test takes its body from QuorvaneAccount::multipartBody, which checks
// the program's writer and the service's reader against each other.
std::string chunk(const std::string& id, const std::string& body, uint32_t size) {
  std::string out = id;
  // Lowest byte first, as RIFF wants it: 1000 is 0x3E8 and goes out as E8 03 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
  return out + body;
}
// Declares the true size. No pad byte is added, so after a body of odd size the caller appends it.
std::string chunk(const std::string& id, const std::string& body) {
  return chunk(id, body, static_cast<uint32_t>(body.size()));
}

std::string fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::string f(16, '\0');
  auto put16 = [&](size_t at, uint16_t v) {
    f[at] = static_cast<char>(v & 0xFF), f[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
  // For 16 kHz mono 16-bit the byte rate is 16000 * 1 * 16 / 8 = 32000, and the block size below
  // is 2.
  put16(0, format), put16(2, channels), put32(4, rate), put32(8, rate * channels * bits / 8);
  put16(12, channels * bits / 8), put16(14, bits);
  return chunk("fmt ", f);
}

// The outer size is filler that fits none of these files, so the accepted cases also show that the
// reader does not depend on it.
std::string riff(const std::string& chunks) { return "RIFF" + std::string(4, '\x7f') + "WAVE" + chunks; }

// The length is given because the text holds zero bytes, at which a plain conversion would stop.
const std::string samples = std::string("\x01\x00\xff\x7f\x00\x80", 6);  // 1, 32767, -32768

TEST(ServiceRecording, ReadsThe16kMonoPcmTheClientRecordsAndNothingElse) {
  struct Case {
    std::string name, wav;
    std::optional<std::vector<int16_t>> expected;  // none: refused
  };
  // "abc" has 3 bytes, so a pad byte follows it and the reader has to skip that to find the data.
  // The data chunk that claims 1000 bytes has 7: the reader takes what is there and drops the odd
  // byte, which leaves 3 samples.
  const std::vector<Case> cases = {
      {"plain", riff(fmt(1, 1, 16000, 16) + chunk("data", samples)), std::vector<int16_t>{1, 32767, -32768}},
      {"a list chunk of odd size first",
       riff(fmt(1, 1, 16000, 16) + chunk("LIST", "abc") + '\0' + chunk("data", samples)),
       std::vector<int16_t>{1, 32767, -32768}},
      {"a data size past the end", riff(fmt(1, 1, 16000, 16) + chunk("data", samples + "\x05", 1000)),
       std::vector<int16_t>{1, 32767, -32768}},
      {"stereo", riff(fmt(1, 2, 16000, 16) + chunk("data", samples)), std::nullopt},
      {"44.1 kHz", riff(fmt(1, 1, 44100, 16) + chunk("data", samples)), std::nullopt},
      {"8-bit", riff(fmt(1, 1, 16000, 8) + chunk("data", samples)), std::nullopt},
      {"float", riff(fmt(3, 1, 16000, 32) + chunk("data", samples)), std::nullopt},
      {"data before fmt", riff(chunk("data", samples) + fmt(1, 1, 16000, 16)), std::nullopt},
      {"no data", riff(fmt(1, 1, 16000, 16)), std::nullopt},
      {"short fmt", riff(chunk("fmt ", "\x01\x00\x01\x00") + chunk("data", samples)), std::nullopt},
      {"not riff", "RIFX" + riff(fmt(1, 1, 16000, 16)).substr(4), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(readRecording(c.wav), *c.expected);
      EXPECT_TRUE(c.expected.has_value());
    } catch (const BadRequest& e) {
      EXPECT_FALSE(c.expected.has_value());
      EXPECT_EQ(e.status, 400);
      EXPECT_STREQ(e.what(), "The recording must be a WAV file of 16 kHz mono 16-bit PCM audio.");
    }
  }
}

TEST(ServiceForm, ReadsTheProgramsOwnUploadBodyBackExactly) {
  // The recording ends in bytes that look like the start of a boundary line, and they must stay
  // part of the audio.
  const std::string wav = riff(fmt(1, 1, 16000, 16) + chunk("data", samples + "\r\n--quorvane-X"));
  const std::vector<std::string> words = {"Zelenka", "Quorvane", "o'brien"};
  const std::string boundary = "quorvane-6F1C2A9E-4B7D-4C11-9A55-0E3D2B1F7A88";
  const std::string body = QuorvaneAccount::multipartBody(boundary, wav, "en-GB", words);
  const auto request = decodeTranscribe("multipart/form-data; boundary=" + boundary, body);
  EXPECT_EQ(request.language, "en-GB");
  EXPECT_EQ(request.words, words);
  // 6 bytes of samples and 14 of the false boundary make 20 bytes, or 10 samples.
  EXPECT_EQ(request.samples.size(), (samples.size() + 14) / 2);

  // Without language and words, and a quoted boundary with other parameters around it.
  const std::string bare = QuorvaneAccount::multipartBody("b0", wav, "", {});
  EXPECT_EQ(decodeTranscribe("Multipart/Form-Data; charset=utf-8; boundary=\"b0\"", bare).words.size(), 0u);

  struct Bad {
    std::string type, body;
    int status;
  };
  // Only the wrong content type gives 415. A multipart boundary may have 70 characters, so 71 is
  // one too many; the last body has a part without a Content-Disposition.
  for (const auto& c : std::vector<Bad>{
           {"multipart/form-data; boundary=b0", body, 400},  // another boundary
           {"multipart/form-data", bare, 400},               // none
           {"multipart/form-data; boundary=" + std::string(71, 'b'), bare, 400},
           {"application/json", bare, 415},
           {"multipart/form-data; boundary=b0", bare.substr(0, bare.size() - 8), 400},  // no closing line
           {"multipart/form-data; boundary=b0", "--b0\r\nContent-Type: audio/wav\r\n\r\nx\r\n--b0--", 400},
       }) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.body.size()));
    try {
      decodeTranscribe(c.type, c.body);
      // Reached only when the decoder returned instead of throwing.
      ADD_FAILURE() << "accepted";
    } catch (const BadRequest& e) {
      EXPECT_EQ(e.status, c.status);
    }
  }
}

}  // namespace
}  // namespace qv::service
