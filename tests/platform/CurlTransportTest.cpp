// The libcurl transport and the account against a real HTTP server on this
// computer, started by each test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fake/FakeAccount.h"
#include "platform/linux/CurlTransport.h"
#include "support/ServeInBackground.h"
#include "support/WebSocketTestServer.h"

namespace qv {
namespace {

using Done = QuorvaneAccount::Done;
using Progress = QuorvaneAccount::Progress;

// A flag another thread can wait for, in real time, never forever.
class Gate {
 public:
  // The opener may be a server thread: it notifies under the lock, and the destructor takes the
  // lock, so the gate cannot be destroyed while the opener is still inside it.
  ~Gate() { std::lock_guard lock(mutex_); }
  // The flag has no way back to false, so a gate stays open: a wait that begins after this call
  // returns at once, and opening twice changes nothing.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns true once the gate is open and false if the seconds run out first. The predicate is
  // checked before sleeping and after each wakeup, so neither an earlier open() nor a spurious
  // wakeup gives a wrong result.
  bool wait(double seconds = 10) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each test gets its own server on its own thread, while the test body drives the loop and the
// account. Handlers therefore run beside the test: what they share must be atomic, guarded by a
// gate, or read after the answer has come.
class CurlTransportTest : public ::testing::Test {
 protected:
  // The port is known only after binding, so the service's address is built from it afterwards.
  // The stores are filled before the account is constructed over them.
  void SetUp() override {
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serverThread = test::serveInBackground(server);
    ASSERT_TRUE(server.is_running());
    defaults->values["quorvaneServer"] = "http://127.0.0.1:" + std::to_string(port);
    secrets->put(QuorvaneAccount::tokenKey, "real-token");
    defaults->values["quorvaneEmail"] = "anna@example.com";
    account = std::make_shared<QuorvaneAccount>(curl, defaults, secrets, settings);
  }
  // The order matters: handlers are released, then the server stops, then its thread is joined. A
  // std::thread that is still joinable when the fixture is destroyed would terminate the whole
  // test program.
  void TearDown() override {
    release.open();  // no handler may keep the server from stopping
    server.stop();
    serverThread.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
  template <class T>
  std::shared_ptr<TaskOutcome<T>> run(Task<T> task) {
    return runToEnd(loop, std::move(task), 20);
  }
  // Gives an empty string for no error and the plain description for a UserError. Any other
  // standard exception gets the prefix "other: ", so a test that expects a user's message cannot
  // pass on an error of the wrong type.
  static std::string message(std::exception_ptr error) {
    if (!error) return "";
    try {
      std::rethrow_exception(error);
    } catch (const UserError& e) {
      return e.description();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
  }

  // Members are built in this order and destroyed in reverse. The scope refers to the loop and the
  // settings are made from the defaults, so each must stay below what it uses.
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  httplib::Server server;
  int port = 0;
  std::thread serverThread;
  Gate release;
  std::shared_ptr<CurlTransport> curl = std::make_shared<CurlTransport>();
  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  Settings settings{defaults, nullptr};
  std::shared_ptr<QuorvaneAccount> account;
};

TEST_F(CurlTransportTest, SendsOnlyTheRequestsOwnHeaders) {
  httplib::Headers seen;
  std::string body;
  server.Post("/desktop-api/voice/clean", [&](const httplib::Request& req, httplib::Response& res) {
    // Written on the server's thread and read by the test after run() returns, when the answer has
    // already come back.
    seen = req.headers;
    body = req.body;
    res.set_content(R"({"text": "Hello."})", "application/json");
  });
  auto out = run(account->voiceClean("hello", "clean", "chat", {"Quorvane"}));
  ASSERT_FALSE(out->error) << message(out->error);
  EXPECT_EQ(*out->value, "Hello.");
  // libcurl adds an Accept header by itself, and Expect to larger posts, unless told not to. The
  // counts must be zero, since the request never asked for these headers.
  EXPECT_EQ(seen.count("Accept"), 0u);
  EXPECT_EQ(seen.count("User-Agent"), 0u);
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(seen.count("Accept-Encoding"), 0u);
  EXPECT_EQ(httplib::detail::get_header_value(seen, "Authorization", 0, ""),
            std::string("Bearer real-token"));
  EXPECT_EQ(httplib::detail::get_header_value(seen, "Content-Type", 0, ""), std::string("application/json"));
  EXPECT_EQ(Json::parse(body)["text"], "hello");
}

TEST_F(CurlTransportTest, StreamedProgressArrivesBeforeTheAnswerEnds) {
  server.Post("/desktop-api/do", [&](const httplib::Request&, httplib::Response& res) {
    // The provider runs after the handler has returned, so it may refer to the fixture and the
    // test's variables but not to the handler's own locals.
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
      // Two complete lines, one ended by \n and the other by \r\n; the reader must accept both.
      std::string first = "{\"status\": \"Thinking\"}\n{\"delta\": \"Hel\"}\r\n";
      sink.write(first.data(), first.size());
      release.wait();  // the rest only once the test has seen the progress
      std::string rest =
          "{\"delta\": \"lo\"}\n\n{\"done\": true, \"reply\": \"Hello\", \"kind\": \"note\"}\n";
      sink.write(rest.data(), rest.size());
      sink.done();
      return true;
    });
  });
  std::vector<Progress> progress;
  auto out = std::make_shared<TaskOutcome<Done>>();
  // Spawned rather than passed to run(), because the test has to look at the progress while the
  // answer is still under way.
  auto handle =
      spawn(loop, detail::captureOutcome(
                      account->handle("hi", {}, [&](const Progress& p) { progress.push_back(p); }), out));
  // Two entries can be seen here only if lines are passed on as they arrive: the server holds the
  // rest back until the gate opens or its wait of 10 seconds ends.
  ASSERT_TRUE(loop.runUntil([&] { return progress.size() >= 2; }, 20));
  EXPECT_FALSE(out->finished) << "the answer is still coming";
  EXPECT_EQ(progress, (std::vector<Progress>{Progress::status("Thinking"), Progress::piece("Hel")}));
  release.open();
  ASSERT_TRUE(loop.runUntil([&] { return out->finished; }, 20));
  ASSERT_FALSE(out->error) << message(out->error);
  EXPECT_EQ(*out->value, (Done{Done::Kind::note, "Hello"}));
  // The third entry comes from the "lo" delta. The blank line and the closing "done" line add no
  // progress of their own.
  EXPECT_EQ(progress.size(), 3u);
}

TEST_F(CurlTransportTest, AConnectionDroppedMidStreamKeepsWhatCame) {
  // Atomic because the test changes it between the two requests while the provider reads it on a
  // server thread.
  std::atomic<bool> withText{true};
  server.Post("/desktop-api/do", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
      std::string line = withText ? "{\"delta\": \"Hel\"}\n" : "{\"status\": \"Thinking\"}\n";
      sink.write(line.data(), line.size());
      return false;  // hang up without ending the body
    });
  });
  auto out = run(account->handle("hi", {}, nullptr));
  ASSERT_FALSE(out->error) << message(out->error);
  // The text that arrived before the break, "Hel", is returned as a successful reply, with a space
  // and an ellipsis to show that it was cut off.
  EXPECT_EQ(out->value->reply, "Hel \u2026");
  // The second request gets a status line and no reply text. There is nothing to keep, so the same
  // break must now be an error.
  withText = false;
  out = run(account->handle("hi", {}, nullptr));
  EXPECT_EQ(message(out->error), "The connection was lost before the answer came. Try asking again.");
}

TEST_F(CurlTransportTest, A204WithAnEmptyBodySucceeds) {
  // There is no JSON to parse in this answer, so success has to follow from the status alone.
  server.Post("/desktop-api/save", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto out = run(account->saveNote("milk"));
  ASSERT_FALSE(out->error) << message(out->error);
  EXPECT_EQ(*out->value, "Saved.");
}

TEST_F(CurlTransportTest, A401SignsOut) {
  server.Post("/desktop-api/voice/token", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error": "TOKEN REVOKED"})", "application/json");
  });
  auto out = run(account->voiceToken());
  // The service's capitals are turned into a sentence for the user: "TOKEN REVOKED" becomes "Token
  // revoked".
  EXPECT_EQ(message(out->error), "Token revoked");
  // A refused token ends the session completely: the signed-in state, the shown email and the
  // stored token must go together.
  EXPECT_FALSE(account->signedIn.get());
  EXPECT_EQ(account->email.get(), "");
  EXPECT_FALSE(secrets->stored(QuorvaneAccount::tokenKey));
}

TEST_F(CurlTransportTest, TheUploadIsReadByTheServersOwnMultipartParser) {
  // The length is given because the data holds zero bytes, and a plain C string would end at the
  // first. The line break followed by dashes resembles a multipart delimiter, and \xff is not
  // valid UTF-8, so an upload that treats the sound as text would damage it.
  std::string wav("RIFF\0\0\0\0WAVE\r\n--quorvane-\r\n\xff\x00 end", 30);
  httplib::MultipartFormData language, words, file;
  bool multipart = false;
  server.Post("/desktop-api/voice/transcribe", [&](const httplib::Request& req, httplib::Response& res) {
    multipart = req.is_multipart_form_data();
    language = req.get_file_value("language");
    words = req.get_file_value("words");
    file = req.get_file_value("file");
    res.set_content(R"({"text": "  hello world \n"})", "application/json");
  });
  auto out = run(account->transcribe(wav, "de", {"Quorvane", "Anna Berg"}));
  ASSERT_FALSE(out->error) << message(out->error);
  EXPECT_EQ(*out->value, "hello world");
  EXPECT_TRUE(multipart);
  EXPECT_EQ(language.content, "de");
  // The word list travels as one form field with a line break between entries, so an entry such as
  // "Anna Berg" can keep its space.
  EXPECT_EQ(words.content, "Quorvane\nAnna Berg");
  EXPECT_EQ(file.filename, "speech.wav");
  EXPECT_EQ(file.content_type, "audio/wav");
  EXPECT_EQ(file.content, wav);
}

TEST_F(CurlTransportTest, ATransferEndsAtItsTimeout) {
  server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the answer back well past the request's 0.3 seconds. TearDown opens the gate, so the
    // server need not sit out the full wait.
    release.wait();
    res.set_content("late", "text/plain");
  });
  HttpRequest request;
  request.url = url("/slow");
  request.timeout = 0.3;
  auto out = run(curl->send(request));
  ASSERT_TRUE(out->error);
  // An exception of another type is not caught here; it leaves the test body and GoogleTest
  // reports it as a failure.
  try {
    std::rethrow_exception(out->error);
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::timeout);
  }
}

// The parameters are taken by value so that the coroutine's frame owns them across suspensions;
// references could dangle once the caller has gone on. The counter is shared, which lets the test
// watch it while the read is still running.
Task<> readForever(std::shared_ptr<CurlTransport> curl, HttpRequest request, std::shared_ptr<int> lines) {
  try {
    auto reader = co_await curl->open(request);
    while (co_await reader->next()) ++*lines;
  } catch (const HttpError&) {
    // The cancellation ends the read.
  }
}

TEST_F(CurlTransportTest, CancellingEndsTheTransferOnTheServer) {
  Gate clientGone;
  server.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 400; ++i) {
        std::string line = "{\"delta\": \"x\"}\n";
        if (!sink.write(line.data(), line.size())) {
          clientGone.open();
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return false;
    });
  });
  HttpRequest request;
  request.url = url("/endless");
  // Far longer than the test's own waits, so the transfer cannot be ended by its timeout and the
  // cancellation is what gets tested.
  request.timeout = 60;
  auto lines = std::make_shared<int>(0);
  auto handle = spawn(loop, readForever(curl, request, lines));
  ASSERT_TRUE(loop.runUntil([&] { return *lines >= 2; }, 20));
  handle.cancel();
  // The task's end shows the client's side alone. The gate below confirms that the connection
  // itself was closed too.
  ASSERT_TRUE(loop.runUntil([&] { return !handle.running(); }, 20));
  EXPECT_TRUE(clientGone.wait(20)) << "the server saw the connection end";
}

TEST_F(CurlTransportTest, PlainHttpGoesOnlyToThisComputer) {
  for (std::string target : {"http://192.0.2.1/desktop-api/me", "ftp://127.0.0.1/x", "not a url"}) {
    HttpRequest request;
    request.url = target;
    request.timeout = 5;
    auto out = run(curl->send(request));
    ASSERT_TRUE(out->error) << target;
    try {
      std::rethrow_exception(out->error);
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::connection) << target;
    }
  }
}

TEST_F(CurlTransportTest, NoServerReadsAsNoConnection) {
  // Changed after the account was built, so the test also relies on the address being read when a
  // request is made. Nothing is expected to listen on port 1.
  defaults->values["quorvaneServer"] = "http://127.0.0.1:1";
  auto out = run(account->voiceToken());
  EXPECT_EQ(message(out->error), "Couldn't reach quorVane - check your internet connection.");
  // Unlike a 401, a server that cannot be reached says nothing about the token, so the user stays
  // signed in.
  EXPECT_TRUE(account->signedIn.get());
}

// The transport carries the bearer token: over https it must reach only a server whose chain it
// trusts and whose certificate names the host it asked for, and send nothing to any other.
struct TlsCase {
  // Also used as the test's name suffix, so it must be unique and free of spaces and punctuation.
  const char* name;
  const char* certifiedName;  // what the server's certificate is issued for
  bool trusted;               // whether the transport trusts that certificate
  const char* host;           // the host in the service's address
  bool connects;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TlsCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class CurlTransportTls : public testing::TestWithParam<TlsCase> {};

TEST_P(CurlTransportTls, VerifiesTheChainAndTheNameBeforeSendingTheToken) {
  const TlsCase& c = GetParam();
  const auto certificate = test::TestCertificate::make(c.certifiedName);
  // The -1 makes OpenSSL measure the text up to its terminating zero. The BIO reads from the
  // string without copying it, so the certificate object must outlive it.
  BIO* certificateBio = BIO_new_mem_buf(certificate.certificatePem.data(), -1);
  BIO* keyBio = BIO_new_mem_buf(certificate.keyPem.data(), -1);
  X509* x509 = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(certificateBio);
  BIO_free(keyBio);
  ASSERT_TRUE(x509 && key);
  httplib::SSLServer server(x509, key);
  // The server's TLS context holds its own references to the certificate and the key, so these
  // calls give up just the test's.
  X509_free(x509);
  EVP_PKEY_free(key);
  ASSERT_TRUE(server.is_valid());

  std::atomic<int> requests{0};
  std::string authorization;
  server.Post("/desktop-api/voice/token", [&](const httplib::Request& req, httplib::Response& res) {
    authorization = req.get_header_value("Authorization");
    ++requests;
    res.set_content(R"({"token": "dg-token"})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serverThread = test::serveInBackground(server);

  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  CurlTransport::Options options;
  // The certificate itself is added as a trust anchor, which settles the chain but not the name.
  // The wrong-name cases can therefore fail on the name alone.
  if (c.trusted) options.extraTrustPem = certificate.certificatePem;
  auto curl = std::make_shared<CurlTransport>(options);
  auto defaults = std::make_shared<MemoryDefaults>();
  auto secrets = std::make_shared<MemorySecretStore>();
  Settings settings{defaults, nullptr};
  defaults->values["quorvaneServer"] = std::string("https://") + c.host + ":" + std::to_string(port);
  secrets->put(QuorvaneAccount::tokenKey, "real-token");
  auto account = std::make_shared<QuorvaneAccount>(curl, defaults, secrets, settings);

  auto out = runToEnd(loop, account->voiceToken(), 20);
  // Stop and join come before the assertions: a fatal one returns from the test, and destroying a
  // joinable thread would terminate the program. After the join, the authorization string can also
  // be read without a lock.
  server.stop();
  serverThread.join();
  if (c.connects) {
    ASSERT_FALSE(out->error);
    EXPECT_EQ(*out->value, "dg-token");
    EXPECT_EQ(authorization, "Bearer real-token");
  } else {
    ASSERT_TRUE(out->error);
    try {
      std::rethrow_exception(out->error);
    } catch (const UserError& e) {
      EXPECT_EQ(e.description(), "Couldn't reach quorVane - check your internet connection.");
    }
    // The handler counts each request it gets, so zero shows that the refusal came during the
    // handshake, before the Authorization header was sent.
    EXPECT_EQ(requests, 0) << "nothing, the token least of all, may reach an unverified server";
    EXPECT_TRUE(account->signedIn.get());
  }
}

INSTANTIATE_TEST_SUITE_P(
    CurlTransportTls, CurlTransportTls,
    testing::Values(TlsCase{"TrustedAndRightName", "localhost", true, "localhost", true},
                    TlsCase{"SelfSignedNotTrusted", "localhost", false, "localhost", false},
                    TlsCase{"TrustedButWrongName", "voice.example.test", true, "localhost", false},
                    TlsCase{"TrustedButAddressNotInCertificate", "localhost", true, "127.0.0.1", false}),
    [](const testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

TEST(CurlTransportHead, ReadsTheStatusAndTheHeadersOfTheFinalAnswer) {
  struct Case {
    std::vector<std::string> lines;
    int status;
    HttpHeaders headers;
    bool complete;
  };
  // In the third case the blank line after 100 does not complete the head, and the 401 status line
  // discards X-Early, leaving only A. Its value "b:c" shows that a line is split at its first
  // colon. Lines with no name or no colon are skipped, and a malformed status line leaves the
  // status at 0 and the head incomplete.
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Type:  application/json \r\n", "X-Empty:\r\n", "\r\n"},
       200,
       {{"Content-Type", "application/json"}, {"X-Empty", ""}},
       true},
      {{"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n"}, 100, {{"X-Early", "1"}}, false},
      {{"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 401 \r\n", "A: b:c\r\n", "\r\n"},
       401,
       {{"A", "b:c"}},
       true},
      {{"HTTP/2 204\r\n", ": no name\r\n", "no colon\r\n", "\r\n"}, 204, {}, true},
      {{"HTTP/1.1 -99 Odd\r\n", "\r\n"}, 0, {}, false},
      {{"HTTP/1.1 2xx\r\n", "\r\n"}, 0, {}, false},
      {{"HTTP/1.1 20\r\n", "\r\n"}, 0, {}, false},
      // A status is three digits standing alone, the first of them 1 to 9.
      {{"HTTP/1. 0204\n", "\n"}, 0, {}, false},
      {{"HTTP/1.1 020 Odd\r\n", "\r\n"}, 0, {}, false},
      {{"HTTP/1.1 2040 Odd\r\n", "\r\n"}, 0, {}, false},
      {{"HTTP/1.1 204", "\r\n"}, 204, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    HttpResponse head;
    bool complete = false;
    // The same head goes through all lines of a case, so anything wrongly kept from an interim
    // answer would show up. Each call overwrites the flag, so what is checked is the result for
    // the last line.
    for (const auto& line : c.lines) complete = CurlTransport::headerLine(line, head);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.headers, c.headers);
    EXPECT_EQ(complete, c.complete);
  }
}

}  // namespace
}  // namespace qv
