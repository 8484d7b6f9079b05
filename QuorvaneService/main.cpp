// quorvane-voice-service: the local quorVane service. Listens on a Unix socket in the user's
// runtime folder (and on 127.0.0.1 with --port, never another address) until TERM or INT; logs to
// the journal.
#include <signal.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "QuorvaneService/Service.h"
#include "QuorvaneService/ServiceStore.h"
#include "platform/linux/UserSockets.h"
#include "platform/linux/XdgStores.h"

namespace {

// Only prints; the caller picks the exit code, 0 for --help and 2 for a bad command line. The text
// is a printf format, so a literal percent sign in it must be doubled.
void usage() {
  std::fprintf(
      stderr,
      "usage: quorvane-voice-service [--socket PATH] [--port N] [--address 127.0.0.1] [--data FOLDER]\n"
      "                              [--codes] [--decoders N] [--forget-password]\n"
      "  --socket PATH  the Unix socket (default $XDG_RUNTIME_DIR/quorvane-voice/service.sock);\n"
      "                 only this user is served there\n"
      "  --port N       also listen on 127.0.0.1 port N (0 picks a free one); clients there send\n"
      "                 the secret in $XDG_RUNTIME_DIR/quorvane-voice/service-secret as the\n"
      "                 X-Quorvane-Secret header\n"
      "  --data FOLDER  where the database lives (default $XDG_DATA_HOME/quorvane-voice-service)\n"
      "  --codes        sign-in asks for a code after the password; the code goes to the log\n"
      "  --decoders N   recognitions at once, each with a decoder kept loaded, about 75 MiB\n"
      "                 (default 2); past them a client is told the recognizer is busy\n"
      "  --forget-password  forget the account's email and password (the notes stay) and sign\n"
      "                 every computer out: the next sign-in sets them anew\n"
      "A language model: QUORVANE_MODEL_URL, QUORVANE_MODEL_NAME and QUORVANE_MODEL_KEY, or the\n"
      "same as \"url\", \"model\" and \"key\" in "
      "$XDG_CONFIG_HOME/quorvane-voice-service/config.json (0600).\n");
}

}  // namespace

// Returns 0 after a normal stop, 1 when something fails at run time and 2 for wrong arguments.
int main(int argc, char** argv) {
  using namespace qv::service;
  Service::Options options;
  // Set before the arguments are read, so --data replaces it.
  options.dataFolder = qv::xdg::dataHome() / "quorvane-voice-service";
  // Only noted while parsing and acted on afterwards, so a --data that follows --forget-password
  // still counts.
  bool forget = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it: for "--port 8080" at 1, i becomes 2 and the
    // loop goes on at 3. Without a next argument the program exits with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      const std::string v = value();
      char* end = nullptr;
      const long port = std::strtol(v.c_str(), &end, 10);
      // Empty text needs its own test because *end is then the terminator, as after a good number.
      // "80a" stops at the "a", and a number too large for long is clamped and fails the range
      // test.
      if (v.empty() || *end || port < 0 || port > 65535) {
        std::fprintf(stderr, "quorvane-voice-service: --port takes a number from 0 to 65535\n");
        return 2;
      }
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--socket") {
      options.socket = value();
    } else if (arg == "--address") {
      options.address = value();
    } else if (arg == "--data") {
      options.dataFolder = value();
    } else if (arg == "--codes") {
      options.codes = true;
    } else if (arg == "--forget-password") {
      forget = true;
    } else if (arg == "--decoders") {
      const std::string v = value();
      char* end = nullptr;
      const long decoders = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || decoders < 1 || decoders > 64) {
        std::fprintf(stderr, "quorvane-voice-service: --decoders takes a number from 1 to 64\n");
        return 2;
      }
      options.decoders = static_cast<int>(decoders);
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      // Reached by unknown options and by plain words alike, since no positional arguments are
      // taken.
      usage();
      return 2;
    }
  }
  if (forget) {
    try {
      // The temporary store closes the database at the end of this statement, before success is
      // reported. With no account, or no database yet, the deletes find nothing and this still
      // succeeds.
      ServiceStore(options.dataFolder).forgetAccount();
    } catch (const ServiceStore::Error& e) {
      std::fprintf(stderr, "quorvane-voice-service: %s\n", e.what());
      return 1;
    }
    std::printf(
        "The account is forgotten and every computer is signed out; the notes are kept. The next sign-in "
        "sets the email and password anew.\n");
    return 0;
  }
  // The runtime folder is looked up only without --socket, so a given path works even where that
  // folder cannot be had.
  if (options.socket.empty()) {
    std::string problem;
    const auto folder = qv::usersockets::runtimeFolder(&problem);
    if (folder.empty()) {
      std::fprintf(stderr, "quorvane-voice-service: no folder for the socket: %s\n", problem.c_str());
      return 1;
    }
    options.socket = folder / "service.sock";
  }
  // The line is passed as an argument to "%s", never as the format, so percent signs in it print
  // as they are.
  options.log = [](const std::string& line) {
    // The journal, and the terminal too when one is attached (the codes of --codes are read there).
    sd_journal_send("MESSAGE=%s", line.c_str(), "SYSLOG_IDENTIFIER=quorvane-voice-service", "PRIORITY=6",
                    nullptr);
    std::fprintf(stderr, "quorvane-voice-service: %s\n", line.c_str());
  };
  std::string problem;
  options.model = LanguageModel::configured(LanguageModel::defaultConfigFile(), &problem);
  // A problem with the model's settings is logged and the start goes on. This needs options.log,
  // so it comes after the logger is set.
  if (!problem.empty()) options.log(problem);

  // TERM and INT end the service through a waiting thread of the main function.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Must come before the Service is built: threads started later inherit the mask, so TERM cannot
  // end the process through one of them. sigwait also needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the client has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  try {
    Service service(options);
    std::printf("quorvane-voice-service listening at %s\n", options.socket.c_str());
    if (options.port)
      std::printf("quorvane-voice-service listening on http://127.0.0.1:%u\n", service.port());
    // Into a pipe or file stdout is buffered, and the wait below could hold these lines back until
    // exit.
    std::fflush(stdout);
    int received = 0;
    // Blocks the main thread until TERM or INT; both are handled alike, so the number received is
    // not looked at.
    sigwait(&stopSignals, &received);
    service.stop();
  } catch (const Service::StartError& e) {
    std::fprintf(stderr, "quorvane-voice-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
