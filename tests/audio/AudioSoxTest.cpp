/*
 * Checks the WAV encoder by having the external sox tools read its output back. Each test writes
 * the encoded bytes into a temporary folder and compares what `soxi` reports with the expected
 * rate and sample count. The longer recording is also decoded by `sox` and compared byte for byte
 * with the encoder's data. Both tools must be on the shell's path, or the tests fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "TempDir.h"
#include "audio/Audio.h"

namespace qv {
namespace {

// Runs a shell command and returns what it printed; fails the test when it does not succeed.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // `pclose` waits for the command and gives its exit status. A tool that isn't installed makes
  // the shell exit non-zero, so it fails here with the shell's message in `out`.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(AudioWavWithSox, SoxReadsWhatWavWrites) {
  test::TempDir dir;
  const auto path = (dir.path() / "recording.wav").string();
  std::vector<float> samples(16000 * 3 / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.8f * std::sin(2 * std::numbers::pi_v<float> * 440 * i / 16000);
  samples[0] = 2.0f;
  samples[1] = -3.0f;
  const auto bytes = Audio::wav(samples, 16000);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // `soxi` opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  EXPECT_EQ(run("soxi -r " + path), "16000");
  EXPECT_EQ(run("soxi -c " + path), "1");
  EXPECT_EQ(run("soxi -b " + path), "16");
  EXPECT_EQ(run("soxi -s " + path), std::to_string(samples.size()));
  EXPECT_EQ(run("soxi -e " + path), "Signed Integer PCM");

  // sox decodes the same 16-bit values, in order.
  const auto raw = (dir.path() / "decoded.raw").string();
  run("sox " + path + " -t raw -e signed-integer -b 16 -L " + raw);
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(decoded.size(), samples.size() * 2);
  // Raw output has no header, so the comparison starts after the 44 header bytes. The cast matters
  // where `char` is signed: 0xFF would compare as -1 against 255.
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), bytes.begin() + 44,
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  EXPECT_EQ(static_cast<uint8_t>(decoded[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(decoded[1]), 0x7F);
}

TEST(AudioWavWithSox, EmptyRecordingIsAValidFile) {
  test::TempDir dir;
  const auto path = (dir.path() / "empty.wav").string();
  const auto bytes = Audio::wav({}, 16000);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(run("soxi -s " + path), "0");
  EXPECT_EQ(run("soxi -r " + path), "16000");
}

}  // namespace
}  // namespace qv
