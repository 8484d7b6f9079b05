#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "QuorvaneService/LanguageModel.h"
#include "platform/SpeechRecognizer.h"

namespace qv::service {

// The local quorVane service: the account, voice and assistant endpoints over HTTP and the
// streaming recognizer over a WebSocket, on 127.0.0.1. One acceptor on an io_context; each
// connection is served on a thread of its own with blocking calls (the work behind a request —
// password hashing, recognition, a language model — blocks anyway), up to `maxConnections`.
class Service {
 public:
  struct Options {
    std::filesystem::path dataFolder;  // the database's folder
    std::string address = "127.0.0.1";
    uint16_t port = 8790;  // 0 picks a free one
    // Sign-in asks for a code sent to the log after the password.
    bool codes = false;
    std::optional<LanguageModel::Config> model;
    // The recognizer of uploads and streams; PocketSphinx when none is given.
    std::shared_ptr<SpeechRecognizer> speech;
    // Where the service's own lines go (the journal in the program); stderr when none is given.
    std::function<void(const std::string&)> log;
    // How long a voice token for the stream stays valid.
    int voiceTokenSeconds = 300;
    int maxConnections = 64;
    // Recognitions at once, uploads and streams alike, each with a decoder of its own kept loaded
    // (some 75 MiB each); past them a client waits this long for one and is then told it is busy.
    int decoders = 2;
    int decoderWaitMs = 2000;
    // Sign-in attempts per email and minute.
    int attemptsPerMinute = 5;
  };
  // The service could not start: a refused address, a port in use, a database that cannot be opened.
  struct StartError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  static constexpr size_t maxBody = 100u << 20;
  // The text "do" and "command" answer with when no language model is configured.
  static const std::string& noModelSentence();

  // Opens the database and starts listening; throws StartError.
  explicit Service(Options options);
  // Stops: no new connections, the open ones are broken off, their threads joined.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  uint16_t port() const;
  void stop();

  // Whether `address` names this computer (127.0.0.0/8, ::1, "localhost").
  static bool isLoopback(std::string_view address);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::service
