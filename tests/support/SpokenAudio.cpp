/*
 * Turns text into test audio by running flite through the shell and parsing the WAV file it
 * writes. The text and the sound pass through temporary files, which are removed before the result
 * is judged. The chunk walk collects the format check and the raw PCM, and the PCM is then scaled
 * to floats. Each failure adds a test failure and returns an empty SpokenAudio.
 */
#include "support/SpokenAudio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qv::test {

namespace {

// Reads little-endian. Each char goes through uint8_t first, because a signed char of 0x80 or more
// would spread its sign over the higher bytes. The caller must make sure that four bytes are
// there.
uint32_t read32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t read16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

}  // namespace

SpokenAudio speak(const std::string& text) {
  std::string templ = (std::filesystem::temp_directory_path() / "qv-speech-XXXXXX").string();
  // mkstemp creates the file and replaces the X's in templ itself, so templ holds the real name
  // only after this call.
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) {
    ADD_FAILURE() << "no temporary file for the speech";
    return {};
  }
  ::close(fd);
  const std::filesystem::path path = templ;
  // The text goes through a file so that no quoting of the shell is involved.
  const std::filesystem::path textPath = path.string() + ".txt";
  std::ofstream(textPath) << text << "\n";
  const std::string command = "flite -voice awb -f " + textPath.string() + " -o " + path.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(path, std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  // The error code keeps a file that was never made from throwing here.
  std::filesystem::remove(path, ec);
  std::filesystem::remove(textPath, ec);
  if (status != 0 || wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) {
    ADD_FAILURE() << "flite did not make a WAV file: " << command;
    return {};
  }
  SpokenAudio out;
  bool formatOk = false;
  // Chunks start after the 12-byte RIFF header, each with a 4-byte id and a 4-byte size.
  for (size_t at = 12; at + 8 <= wav.size();) {
    const std::string id = wav.substr(at, 4);
    const size_t size = read32(wav, at + 4);
    const size_t body = at + 8;
    if (id == "fmt " && size >= 16 && body + 16 <= wav.size()) {
      formatOk = read16(wav, body) == 1 && read16(wav, body + 2) == 1 && read32(wav, body + 4) == 16000 &&
                 read16(wav, body + 14) == 16;
    } else if (id == "data") {
      // The size in the header may exceed what the file holds, so it is capped at the bytes that
      // remain.
      out.pcm = wav.substr(body, std::min(size, wav.size() - body));
      break;
    }
    // RIFF pads chunks to an even length: a body of 5 bytes moves on by 8 + 5 + 1 = 14.
    at = body + size + (size & 1);
  }
  if (!formatOk || out.pcm.empty()) {
    ADD_FAILURE() << "flite's WAV is not 16 kHz mono 16-bit";
    return {};
  }
  out.samples.reserve(out.pcm.size() / 2);
  for (size_t i = 0; i + 1 < out.pcm.size(); i += 2) {
    // For example, 100 becomes 100.5 / 32767, and scaling that up and truncating gives 100 again;
    // -3 goes through -3.5 back to -3. At full scale the float lies slightly beyond 1.
    const auto v = static_cast<int16_t>(read16(out.pcm, i));
    // Half a step away from zero survives the truncation back to 16 bits.
    out.samples.push_back(v == 0 ? 0.0f : (v + std::copysign(0.5f, static_cast<float>(v))) / 32767.0f);
  }
  return out;
}

}  // namespace qv::test
