#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "QuorvaneService/LanguageModel.h"
#include "ports/SpeechRecognizer.h"

namespace qv::service {

// The local quorVane service: the account, voice and assistant endpoints over HTTP and the
// streaming recognizer over a WebSocket, for the user who runs it: on a Unix socket in that user's
// runtime folder, and on 127.0.0.1 when asked. Each connection is served on a thread of its own
// with blocking calls (the work behind a request — password hashing, recognition, a language
// model — blocks anyway), up to `maxConnections`.
class Service {
 public:
  struct Options {
    std::filesystem::path dataFolder;  // the database's folder
    // The Unix socket; none when empty.
    std::filesystem::path socket;
    // Loopback TCP besides (0 picks a free port), where clients show the secret in `secretFile`
    // (made when missing; the user's runtime folder's when empty).
    std::optional<uint16_t> port;
    std::string address = "127.0.0.1";
    std::filesystem::path secretFile;
    // Sign-in asks for a code sent to the log after the password.
    bool codes = false;
    std::optional<LanguageModel::Config> model;
    // The recognizer of uploads and streams; PocketSphinx when none is given.
    std::shared_ptr<SpeechRecognizer> speech;
    // Where the service's own lines go (the journal in the program); stderr when none is given.
    std::function<void(const std::string&)> log;
    // How long a voice token for the stream stays valid.
    int voiceTokenSeconds = 300;
    // Per listener; one client gets a quarter.
    int maxConnections = 64;
    // How long a connection may take to send its first request head, a later one, and a body.
    std::chrono::steady_clock::duration headWithin = std::chrono::seconds(10);
    std::chrono::steady_clock::duration idleWithin = std::chrono::seconds(30);
    std::chrono::steady_clock::duration bodyWithin = std::chrono::seconds(120);
    // Recognitions at once, uploads and streams alike, each with a decoder of its own kept loaded
    // (some 75 MiB each); past them a client waits this long for one and is then told it is busy.
    int decoders = 2;
    int decoderWaitMs = 2000;
    // Sign-in attempts per email (and kind of client) and minute.
    int attemptsPerMinute = 5;
  };
  // The service could not start: a refused address, a port in use, a database that cannot be opened.
  struct StartError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  static constexpr size_t maxBody = 100u << 20;
  // The most emails (with the kind of client) sign-in attempts are counted for at once.
  static constexpr size_t maxSignInCounts = 4096;
  // The text "do" and "command" answer with when no language model is configured.
  static const std::string& noModelSentence();

  // Opens the database and starts listening; throws StartError.
  explicit Service(Options options);
  // Stops: no new connections, the open ones are broken off, their threads joined.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The emails sign-in attempts are counted for now: for tests.
  size_t signInCounts() const;
  // The TCP port; 0 without TCP.
  uint16_t port() const;
  void stop();

  // Whether `address` names this computer (127.0.0.0/8, ::1, "localhost").
  static bool isLoopback(std::string_view address);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::service
