// The program's account client against the real local service.
// Boost.Asio orders its handlers with atomic fences, which ThreadSanitizer cannot follow (g++
// warns about each); the locks Asio takes as well are what the sanitizer checks the code against.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <iterator>

#include "QuorvaneService/ServiceStore.h"
#include "localservice/LocalService.h"

namespace qv::test {
namespace {

using SignIn = QuorvaneAccount::SignIn;
using service::ServiceStore;

// Expected both for a wrong password and for an email without an account, so the sentence does not
// tell a caller which of the two was wrong.
const std::string kWrong = "Wrong email or password.";

// Binary mode keeps the bytes as they are on disk, so a database file can be searched for plain
// text. A file that cannot be opened reads as an empty string.
std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parsing without exceptions turns a body that is not JSON into a value that is no object. A lost
// connection, a foreign body and a real error sentence therefore each give a text that a failed
// comparison can print.
std::string errorOf(const httplib::Result& r) {
  if (!r) return "(no answer)";
  Json j = Json::parse(r->body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>()
                                                                        : "(no error text: " + r->body + ")";
}

TEST_F(LocalServiceTest, TheFirstSignInCreatesTheAccountAndOnlyItsPasswordOpensItAfterwards) {
  // Mixed case on purpose: the log below repeats the email as it was typed, while the client and
  // the store hold it in lower case.
  signIn("Anna@Example.com", "correct horse");
  EXPECT_TRUE((*client)->signedIn.get());
  EXPECT_EQ((*client)->email.get(), "anna@example.com");
  const std::string token = client->token();
  // 64 characters of four bits each make the 256 bits.
  EXPECT_EQ(token.size(), 64u) << "256 random bits";
  bool created = false;
  for (const auto& line : log())
    created |= line.find("created the account for Anna@Example.com") != std::string::npos;
  EXPECT_TRUE(created);

  // The token and the password are kept only as hashes.
  service.reset();
  // All files in the folder are joined, so a secret would be found in a side file of the database
  // as well as in the main one.
  std::string stored;
  for (const auto& f : std::filesystem::directory_iterator(options.dataFolder)) stored += fileBytes(f.path());
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(stored.find("correct horse"), std::string::npos);
  // This is how an encoded Argon2id hash begins. Finding it also proves that the search above read
  // the password record, since the two checks for absence would pass on an empty string too.
  EXPECT_NE(stored.find("$argon2id$"), std::string::npos);
  // The mask leaves just the read, write and execute bits, which must be 0700: nothing for group
  // or others.
  EXPECT_EQ(std::filesystem::status(options.dataFolder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Opens the same data folder again, so the account must have survived on disk. It also replaces
  // `client` by one without a saved token, which is why the first token was copied out above.
  start();

  struct Case {
    std::string email, password, message;
  };
  for (const auto& c : std::vector<Case>{{"anna@example.com", "wrong horse", kWrong},
                                         {"bob@example.com", "correct horse", kWrong},
                                         {"anna@example.com", "", "Enter your password."},
                                         {"", "correct horse", "Enter your email address."}}) {
    SCOPED_TRACE(c.email + "/" + c.password);
    // A new client for each case starts signed out, so the check after the failure cannot be
    // affected by an earlier case.
    RealClient other(options.socket);
    EXPECT_EQ(failure(other->signIn(c.email, c.password)), c.message);
    EXPECT_FALSE(other->signedIn.get());
  }
  RealClient second(options.socket);
  // The leading space is dropped before the email is compared with the account's.
  EXPECT_EQ(run(second->signIn(" anna@example.com", "correct horse")), SignIn::done());
  // Still one account, and the first computer's sign-in was replaced by the second's (the same name).
  ServiceStore store(options.dataFolder);
  // A second store on the same folder reads what the running service has saved.
  EXPECT_EQ(store.account()->email, "anna@example.com");
  auto me = raw().Get("/desktop-api/me", bearer(token));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 401);
  EXPECT_EQ(raw().Get("/desktop-api/me", bearer(second.token()))->status, 200);
}

TEST_F(LocalServiceTest, EachDeviceNameHasItsOwnTokenAndUnlinkRevokesOnlyThatOne) {
  signIn();
  const std::string mine = client->token();
  // Posted by hand because the device name must differ from the one the program's client sends.
  // With the same name this sign-in would replace the first token instead of adding another.
  auto other = raw().Post("/desktop-api/sign-in",
                          R"({"email":"anna@example.com","password":"correct horse","name":"Laptop"})",
                          "application/json");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->status, 200) << other->body;
  const std::string laptop = Json::parse(other->body)["token"].get<std::string>();

  auto me = raw().Get("/desktop-api/me", bearer(mine));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(Json::parse(me->body)["email"], "anna@example.com");
  // Asking the service with a valid token must leave the client signed in.
  run((*client)->check());
  EXPECT_TRUE((*client)->signedIn.get());

  // Signing out must reach the service as well as the client: the copy in `mine` is refused from
  // here on, while the laptop's token still opens the same account.
  run((*client)->signOut());
  EXPECT_FALSE((*client)->signedIn.get());
  auto after = raw().Get("/desktop-api/me", bearer(mine));
  EXPECT_EQ(after->status, 401);
  EXPECT_EQ(errorOf(after), "This computer's sign-in is no longer valid. Sign in again in Settings.");
  EXPECT_EQ(raw().Get("/desktop-api/me", bearer(laptop))->status, 200);

  // The client meets the revoked token: the service's sentence, and it is signed out.
  client->secrets->put(QuorvaneAccount::tokenKey, mine);
  client->defaults->values["quorvaneEmail"] = "anna@example.com";
  RealClient stale(options.socket);
  // The token is put straight into the secret store, so this client holds a token that the service
  // has already revoked and learns of it from its first request.
  stale.secrets->put(QuorvaneAccount::tokenKey, mine);
  EXPECT_EQ(failure(stale->voiceToken()),
            "This computer's sign-in is no longer valid. Sign in again in Settings.");
  // The refusal makes the client drop the saved token, so it does not go on presenting a dead one.
  EXPECT_FALSE(stale.secrets->stored(QuorvaneAccount::tokenKey).has_value());
}

TEST_F(LocalServiceTest, WithCodesTheSecondStepTakesTheCodeFromTheLog) {
  options.codes = true;
  // The service is built again because it is given its options when it is constructed. The data
  // folder is still without an account here.
  start();
  signIn();  // the first sign-in creates the account; there is no one to ask for a code yet
  RealClient laptop(options.socket);
  // The password is right, yet no token comes back: the answer carries a ticket, and the code from
  // the log counts only together with that ticket and the same email.
  const SignIn step = run(laptop->signIn("anna@example.com", "correct horse"));
  ASSERT_EQ(step.kind, SignIn::Kind::needsCode);
  EXPECT_EQ(step.minutes, 10);
  EXPECT_FALSE(laptop->signedIn.get());
  std::string code;
  // The label searched for is 35 characters long, so the six characters after it are the code. If
  // several lines match, the last one wins.
  for (const auto& line : log())
    if (auto at = line.find("sign-in code for anna@example.com: "); at != std::string::npos)
      code = line.substr(at + 35, 6);
  ASSERT_EQ(code.size(), 6u);
  // Picks a guess that is sure to differ from the real code, whatever that is.
  const std::string wrongCode = code == "000000" ? "111111" : "000000";
  // Neither this wrong guess nor the wrong email after it uses the code up: the right pair still
  // succeeds below.
  EXPECT_EQ(failure(laptop->signInCode("anna@example.com", wrongCode, step.ticket)), "Wrong code.");
  EXPECT_EQ(failure(laptop->signInCode("bob@example.com", code, step.ticket)),
            "That code is no longer valid. Sign in again to get a new one.");
  // The text failure() returns when the task ends without an error.
  EXPECT_EQ(failure(laptop->signInCode("anna@example.com", code, step.ticket)), "(no failure)");
  EXPECT_TRUE(laptop->signedIn.get());
  // A code works once.
  RealClient again(options.socket);
  EXPECT_EQ(failure(again->signInCode("anna@example.com", code, step.ticket)),
            "That code is no longer valid. Sign in again to get a new one.");
}

TEST_F(LocalServiceTest, SignInAttemptsAreLimitedPerEmailAndKindOfClient) {
  signIn();
  const std::string tooMany = "Too many sign-in attempts. Wait a minute and try again.";
  // Requests made here are counted apart from those of RealClient, which come over the socket. A
  // lost connection gives 0, which matches none of the expected statuses.
  auto overTcp = [&](const std::string& email, const std::string& password) {
    auto r = raw().Post("/desktop-api/sign-in", Json{{"email", email}, {"password", password}}.dump(),
                        "application/json");
    return r ? r->status : 0;
  };
  // Five wrong guesses over TCP, in other letter cases and with a trailing tab: one count.
  for (const std::string email : {"anna@example.com", "ANNA@example.com", "anna@example.com\t",
                                  "Anna@Example.com", " anna@example.com"})
    EXPECT_EQ(overTcp(email, "guess"), 401) << email;
  // There the sixth is refused even with the right password, and costs no hashing.
  EXPECT_EQ(overTcp("anna@example.com", "correct horse"), 429);
  // The tab does not open a new count: the email is normalized before it is counted, as the five
  // guesses above show.
  EXPECT_EQ(overTcp("anna@example.com\t", "guess"), 429);
  // Another email has its own count.
  EXPECT_EQ(overTcp("bob@example.com", "correct horse"), 401);

  // The owner's program, on the socket, is not locked out by guesses made over TCP...
  RealClient owner(options.socket);
  EXPECT_EQ(failure(owner->signIn("anna@example.com", "correct horse")), "(no failure)");
  // ...and past its own limit (its two sign-ins counted too) only the right password still gets
  // through.
  for (int i = 0; i < 3; ++i) {
    RealClient c(options.socket);
    // Sign-ins on the socket so far are the one at the start and the owner's; these three guesses
    // bring the count to five, and all are still answered as plain wrong passwords.
    EXPECT_EQ(failure(c->signIn("anna@example.com", "guess " + std::to_string(i))), kWrong);
  }
  RealClient guesser(options.socket);
  // The sixth attempt on the socket. The sentence changes from wrong password to too many
  // attempts.
  EXPECT_EQ(failure(guesser->signIn("anna@example.com", "guess 6")), tooMany);
  RealClient again(options.socket);
  // Over TCP the right password was refused past the limit; on the socket it is accepted, in
  // another letter case too. Without this difference, wrong guesses could keep the owner out.
  EXPECT_EQ(failure(again->signIn("ANNA@example.com", "correct horse")), "(no failure)");
}

TEST_F(LocalServiceTest, TheCountsOfSignInAttemptsStayBounded) {
  signIn();
  // Each sign-in attempt for a new made-up email adds a count; thousands of them, and emails far
  // too long, must not make the service keep them all. The long ones are refused before counting.
  const std::string huge(300, 'x');
  auto r = raw().Post("/desktop-api/sign-in",
                      Json{{"email", huge + "@example.com"}, {"password", "p"}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(r), "That email address is too long.");
  // One client serves the whole loop, since raw() reads the secret file again on each call.
  auto c = raw();
  // Every turn uses a different email, so without a bound the service would end up with at least
  // 100 counts more than the maximum.
  for (size_t i = 0; i < service::Service::maxSignInCounts + 100; ++i) {
    auto code =
        c.Post("/desktop-api/sign-in/code",
               Json{{"email", "someone" + std::to_string(i) + "@example.com"}, {"code", "1"}, {"ticket", "t"}}
                   .dump(),
               "application/json");
    ASSERT_TRUE(code);
    // A made-up ticket is refused as invalid. A 429 here would mean that different emails share
    // one count.
    EXPECT_EQ(code->status, 401);
  }
  // At most, not exactly: how the service makes room for new counts is left open.
  EXPECT_LE(service->signInCounts(), service::Service::maxSignInCounts);
  // The owner still signs in.
  RealClient owner(options.socket);
  // Reaching the bound must not turn into a refusal for everyone; the account's own sign-in still
  // works when the counts are full.
  EXPECT_EQ(failure(owner->signIn("anna@example.com", "correct horse")), "(no failure)");
}

// Sends `head` (and no body) on a raw connection; the answer's status line and body.
std::string rawExchange(uint16_t port, const std::string& head) {
  namespace asio = boost::asio;
  // Works on a bare socket because an HTTP client would send a body to match the length it
  // announces, and the test needs a request whose body does not come.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(head));
  std::string answer;
  boost::system::error_code ec;
  // Reads until the service closes the connection. That end arrives as an error code, which is
  // taken here instead of thrown, and what was received stays in `answer`. A request after which
  // the connection stays open would make this wait.
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST_F(LocalServiceTest, BadRequestsGetTheirStatusAndSentenceAndChangeNothing) {
  signIn();
  const std::string token = client->token();
  auto wav8k = [] {
    std::string w = "RIFF....WAVEfmt ";
    const char fmt[] = {16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F, 0, 0, (char)0x80, 0x3E, 0, 0, 2, 0, 16, 0};
    // The size is passed because the array contains zero bytes, at which a plain C string would
    // end.
    w.append(fmt, sizeof fmt);
    w += "data";
    // The length 8 is needed for the same reason: without it, just the first byte would be
    // appended.
    w.append("\x04\0\0\0\1\0\2\0", 8);
    return w;
  }();
  // The boundary b0 must match the one in the content type of the cases below. Each part starts
  // with two dashes before it, and the closing line has two more behind it.
  auto form = [](const std::string& file) {
    return "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
           "Content-Type: audio/wav\r\n\r\n" +
           file + "\r\n--b0--\r\n";
  };
  const std::string wrongWav = "The recording must be a WAV file of 16 kHz mono 16-bit PCM audio.";
  // `withToken` decides whether the request carries the bearer token. `error` is the whole
  // sentence expected, not a part of it.
  struct Case {
    std::string name, path, body, type;
    bool withToken;
    int status;
    std::string error;
  };
  // Each case breaks one thing. The three without a token send well-formed JSON, so the 401 comes
  // from the missing token alone, while the sign-in cases need no token and are refused for their
  // body. Bytes that are not UTF-8 get the same sentence as broken JSON.
  const std::vector<Case> cases = {
      {"invalid json", "/desktop-api/sign-in", "{\"email\":", "application/json", false, 400,
       "The request is not valid JSON."},
      {"not an object", "/desktop-api/save", "[\"milk\"]", "application/json", true, 400,
       "The request must be a JSON object."},
      {"email a number", "/desktop-api/sign-in", R"({"email":5,"password":"x"})", "application/json", false,
       400, "\"email\" must be a text."},
      {"text a list", "/desktop-api/save", R"({"text":["milk"]})", "application/json", true, 400,
       "\"text\" must be a text."},
      {"corrections a text", "/desktop-api/voice/clean",
       R"({"text":"hi","mode":"clean","corrections":"yes"})", "application/json", true, 400,
       "\"corrections\" must be true or false."},
      {"unknown mode", "/desktop-api/voice/clean", R"({"text":"hi","mode":"shout"})", "application/json",
       true, 400, "\"mode\" must be clean, polish, live, finished or command."},
      {"history not a list", "/desktop-api/do", R"({"text":"hi","history":"none","stream":true})",
       "application/json", true, 400, "\"history\" must be a list of messages."},
      {"invalid utf-8", "/desktop-api/save", "{\"text\":\"\xff\xfe\"}", "application/json", true, 400,
       "The request is not valid JSON."},
      {"no token", "/desktop-api/save", R"({"text":"milk"})", "application/json", false, 401,
       "This computer's sign-in is no longer valid. Sign in again in Settings."},
      {"no token for do", "/desktop-api/do", R"({"text":"note milk","stream":true})", "application/json",
       false, 401, "This computer's sign-in is no longer valid. Sign in again in Settings."},
      {"no token for a voice token", "/desktop-api/voice/token", "{}", "application/json", false, 401,
       "This computer's sign-in is no longer valid. Sign in again in Settings."},
      {"malformed form", "/desktop-api/voice/transcribe", "--b0\r\nContent-Disposition: form-data\r\n\r\nx",
       "multipart/form-data; boundary=b0", true, 400, "The upload is not a readable form."},
      {"no file part", "/desktop-api/voice/transcribe",
       "--b0\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n--b0--\r\n",
       "multipart/form-data; boundary=b0", true, 400, "The upload has no recording (a \"file\" part)."},
      {"not a form", "/desktop-api/voice/transcribe", "RIFF", "audio/wav", true, 415,
       "The recording must be sent as multipart/form-data."},
      {"8 kHz wav", "/desktop-api/voice/transcribe", form(wav8k), "multipart/form-data; boundary=b0", true,
       400, wrongWav},
      {"not a wav", "/desktop-api/voice/transcribe", form("ID3 mp3 data"), "multipart/form-data; boundary=b0",
       true, 400, wrongWav},
      {"nothing there", "/desktop-api/notes", "{}", "application/json", true, 404,
       "This service has nothing at that address."},
  };
  ServiceStore store(options.dataFolder);
  // Taken before the requests and compared after them, so that a refused request which still adds
  // or removes a token is noticed.
  const auto tokensBefore = store.tokenCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // raw() sends the user's secret with every request, so a 401 here is about the bearer token
    // and not about the secret.
    auto r = raw().Post(c.path, c.withToken ? bearer(token) : httplib::Headers{}, c.body, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Errors are JSON on every path, also for uploads and for unknown addresses, so a client can
    // read the sentence in one way.
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(errorOf(r), c.error);
  }
  // The path exists for POST, so the answer is 405, unlike the 404 for a path the service does not
  // know.
  auto get = raw().Get("/desktop-api/save", bearer(token));
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(errorOf(get), "This address does not take that method.");
  // Several cases were aimed at the save address; none may have left a note behind.
  EXPECT_TRUE(store.notes().empty());
  EXPECT_EQ(store.tokenCount(), tokensBefore);

  // A body over 100 MiB is refused from its announced length, before it is read.
  const std::string answer = rawExchange(
      service->port(),
      "POST /desktop-api/voice/transcribe HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service->port()) +
          "\r\nX-Quorvane-Secret: " + secret() + "\r\nAuthorization: Bearer " + token +
          "\r\nContent-Type: multipart/form-data; boundary=b0\r\nContent-Length: " +
          std::to_string(service::Service::maxBody + 1) + "\r\n\r\n");
  // The head announces one byte more than the limit and no body follows. A service that read the
  // body before judging its size would still be waiting for it.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_NE(answer.find(R"({"error":"The upload is too large (over 100 MiB)."})"), std::string::npos);
  // The service still answers.
  EXPECT_EQ(raw().Get("/desktop-api/me", bearer(token))->status, 200);
}

TEST_F(LocalServiceTest, SqlMetacharactersInEveryTextFieldAreKeptAsText) {
  // Closes a quoted string, ends the statement, adds others and comments out the rest. Pasted into
  // a query it would change the tables that are counted below; as a bound value it is ordinary
  // text.
  const std::string evil = "x'); DROP TABLE notes; --\" OR 1=1; DELETE FROM tokens WHERE ''='";
  const std::string email = "o'brien+" + std::string("\"; DROP TABLE account; --") + "@example.com";
  // The account itself is created with these texts, as email, password and device name.
  auto first =
      raw().Post("/desktop-api/sign-in", Json{{"email", email}, {"password", evil}, {"name", evil}}.dump(),
                 "application/json");
  ASSERT_EQ(first->status, 200) << first->body;
  const std::string token = Json::parse(first->body)["token"].get<std::string>();
  // As part of a query's condition this password would hold for every row; here it is merely
  // wrong.
  EXPECT_EQ(raw()
                .Post("/desktop-api/sign-in", Json{{"email", email}, {"password", "' OR '1'='1"}}.dump(),
                      "application/json")
                ->status,
            401);
  // The token came from a raw request, so it is handed to the program's client, which then acts as
  // signed in.
  client->secrets->put(QuorvaneAccount::tokenKey, token);
  EXPECT_EQ(run((*client)->saveNote(evil)), "Saved.");
  // Takes the other way to a note, a spoken-style command, with the same text in the history as
  // well.
  auto done = run((*client)->handle("note " + evil, {{"user", evil}}, nullptr));
  EXPECT_EQ(done.kind, QuorvaneAccount::Done::Kind::note);
  EXPECT_NE(run((*client)->voiceClean(evil, "clean", "general", {evil})).find("DROP TABLE notes"),
            std::string::npos);
  auto signIn = raw().Post("/desktop-api/sign-in/code",
                           Json{{"email", email}, {"code", evil}, {"ticket", evil}, {"name", evil}}.dump(),
                           "application/json");
  // Refused like any unknown ticket. A server error would suggest that one of the texts had upset
  // a query.
  EXPECT_EQ(signIn->status, 401);

  ServiceStore store(options.dataFolder);
  // Stops the test if the count is wrong, as the next lines index into the list.
  ASSERT_EQ(store.notes().size(), 2u);
  EXPECT_EQ(store.notes()[0].text, evil);
  // The command's leading word is removed and the first letter made a capital; the rest is
  // unchanged. The note saved directly above keeps its small x.
  EXPECT_EQ(store.notes()[1].text, "X'); DROP TABLE notes; --\" OR 1=1; DELETE FROM tokens WHERE ''='");
  // The whole email is put in lower case, the SQL words in it too.
  EXPECT_EQ(store.account()->email, "o'brien+\"; drop table account; --@example.com");
  // One token from the first sign-in: the DELETE inside the texts did not run, and the two refused
  // sign-ins added none.
  EXPECT_EQ(store.tokenCount(), 1);
  EXPECT_EQ(raw().Get("/desktop-api/me", bearer(token))->status, 200);
}

TEST(LocalServiceStart, RefusesEveryAddressButThisComputer) {
  TempDir data;
  // Wildcard addresses of both IP versions, an address on a private network and a host name are
  // among those that must be refused.
  for (const std::string address : {"0.0.0.0", "192.168.1.5", "::", "example.com", ""}) {
    SCOPED_TRACE(address);
    service::Service::Options o;
    o.dataFolder = data.path();
    o.address = address;
    o.port = 0;
    o.log = [](const std::string&) {};
    try {
      service::Service s(o);
      // Reached when the constructor does not throw. The failure is recorded and the loop goes on
      // to the remaining addresses.
      ADD_FAILURE() << "listened on " << address;
    } catch (const service::Service::StartError& e) {
      // The reason is checked too, so that a start failing for something else, such as a port in
      // use, does not pass as a refusal.
      EXPECT_NE(std::string(e.what()).find("not a loopback address"), std::string::npos) << e.what();
    }
  }
  // All the attempts shared this folder, so a single one that opened the store before checking its
  // address would have left the file here.
  EXPECT_FALSE(std::filesystem::exists(data.path() / ServiceStore::fileName))
      << "refused before opening anything";
  // The check accepts the loopback address of both IP versions and the usual name for it.
  EXPECT_TRUE(service::Service::isLoopback("127.0.0.1"));
  EXPECT_TRUE(service::Service::isLoopback("::1"));
  EXPECT_TRUE(service::Service::isLoopback("localhost"));
}

}  // namespace
}  // namespace qv::test
