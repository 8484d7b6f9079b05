/*
 * Checks how the account talks to the web service and keeps its sign-in state, with a scripted
 * HTTP transport in place of the network. A test queues an answer or sets a handler, runs a call
 * on a virtual loop, then looks at the request and at where the state shows: the signedIn and
 * email values, the saved token and the stored address. The fixture's account starts signed in, so
 * tests of signing in make another that starts signed out. Tables hold the rules for the server
 * address, the status codes, the wording of errors and the sign-in answers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/CapturingLogger.h"
#include "platform/fake/FakeAccount.h"

namespace qv {
namespace {

using SignIn = QuorvaneAccount::SignIn;

// These are compared whole, so a change of wording in the account has to be made here too.
const std::string kSignInFirst = "Sign in to quorVane to use Quorvane Voice.";
const std::string kUnreachable = "Couldn't reach quorVane - check your internet connection.";
const std::string kNotThere = "quorvane.com doesn't have this yet - the website needs updating.";
const std::string kSignedOut = "You've been signed out of quorVane. Sign in again in Settings.";
const std::string kCouldNotSignIn = "Couldn't sign in. Try again.";

class AccountTest : public ::testing::Test {
 protected:
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  FakeAccount fake;

  template <class T>
  std::string failure(Task<T> task) {
    return failureOf(loop, std::move(task));
  }
  // Looks into the fake store itself and not through the account, so a token left behind shows
  // even when signedIn says false.
  bool tokenSaved() const { return fake.secrets->stored(QuorvaneAccount::tokenKey).has_value(); }
  bool emailStored() const { return fake.defaults->values.count("quorvaneEmail") > 0; }
  // Memory and storage have to agree: a token left in the store would outlast the sign-out.
  void expectSignedOut() {
    EXPECT_FALSE(fake->signedIn.get());
    EXPECT_EQ(fake->email.get(), "");
    EXPECT_FALSE(tokenSaved());
    EXPECT_FALSE(emailStored());
  }
  // The address must still be the one the fake began with, so a failed call may not even change
  // the email.
  void expectStillSignedIn() {
    EXPECT_TRUE(fake->signedIn.get());
    EXPECT_EQ(fake->email.get(), FakeAccount::address);
    EXPECT_TRUE(tokenSaved());
    EXPECT_TRUE(emailStored());
  }
};

// --- The base URL.

struct BaseCase {
  // Json rather than a string, because the stored preference can be of any type; nothing means the
  // key is absent.
  std::optional<Json> setting;
  std::string expected;
};

class BaseUrl : public ::testing::TestWithParam<BaseCase> {};

// A preference that is refused raises no error: base() falls back to the default address.
TEST_P(BaseUrl, FollowsTheServerPreferenceOnlyWhereItIsSafe) {
  MemoryDefaults defaults;
  if (GetParam().setting) defaults.values["quorvaneServer"] = *GetParam().setting;
  EXPECT_EQ(QuorvaneAccount::base(defaults), GetParam().expected)
      << (GetParam().setting ? GetParam().setting->dump() : "absent");
}

const char* const kDefault = "https://quorvane.com";

INSTANTIATE_TEST_SUITE_P(
    Rules, BaseUrl,
    ::testing::Values(BaseCase{std::nullopt, kDefault}, BaseCase{Json(""), kDefault},
                      BaseCase{Json(" \thttps://staging.example.org/api \t"),
                               "https://staging.example.org/api"},
                      BaseCase{Json("http://localhost:8080"), "http://localhost:8080"},
                      BaseCase{Json("http://127.0.0.1:5000/"), "http://127.0.0.1:5000/"},
                      BaseCase{Json("http://192.168.1.5"), kDefault},
                      BaseCase{Json("http://localhost.example.com"), kDefault},
                      BaseCase{Json("http://example.org@evil.example"), kDefault},
                      BaseCase{Json("HTTPS://example.org"), kDefault},
                      BaseCase{Json("ftp://example.org"), kDefault}, BaseCase{Json("example.org"), kDefault},
                      BaseCase{Json("not a url"), kDefault}, BaseCase{Json("https://exa mple.org"), kDefault},
                      // Only spaces and tabs are trimmed.
                      BaseCase{Json("https://example.org\n"), kDefault}, BaseCase{Json(42), kDefault}));

// A base that ends in a slash does not get a second one, and the path goes in front of a query:
// /base?x=1 becomes /base/desktop-api/me?x=1.
TEST(AccountUrl, AppendsThePathAsComponents) {
  EXPECT_EQ(QuorvaneAccount::url("https://quorvane.com", "desktop-api/me"),
            "https://quorvane.com/desktop-api/me");
  EXPECT_EQ(QuorvaneAccount::url("http://localhost:8080/base/", "desktop-api/me"),
            "http://localhost:8080/base/desktop-api/me");
  EXPECT_EQ(QuorvaneAccount::url("https://h.example/base?x=1", "desktop-api/me"),
            "https://h.example/base/desktop-api/me?x=1");
}

TEST_F(AccountTest, RequestsGoToTheConfiguredServer) {
  // Set after the account was built, so the address has to be read when a request is made and not
  // once at construction.
  fake.defaults->values["quorvaneServer"] = "http://localhost:8080";
  fake.http->enqueue(FakeHttpAnswer::json(200, {{"token", "t"}}));
  runTask(loop, fake->voiceToken());
  EXPECT_EQ(fake.http->lastRequest().url, "http://localhost:8080/desktop-api/voice/token");
}

// --- What each operation sends.

struct RequestCase {
  std::string name;
  // Gives a plain Task<> whatever the operation returns, so that operations with different results
  // fit in one table.
  std::function<Task<>(QuorvaneAccount&)> run;
  std::string method;
  std::string path;
  // Whether the request must carry the saved token; signing in must not, even though the fixture
  // has one.
  bool bearer;
  double timeout;
  std::optional<Json> body;  // compared as JSON; nothing for a GET or a non-JSON body
};

// Runs the operation for the request it sends; its result does not matter here.
template <class T>
Task<> ignoring(Task<T> t) {
  // The test answers with an empty object, which leaves signIn without a token and makes it fail
  // after its request went out. Only UserError is swallowed, so another exception still reaches
  // the test.
  try {
    co_await t;
  } catch (const UserError&) {
  }
}

std::vector<RequestCase> requestCases() {
  // Asked of the account rather than written out, because its ending can differ from one machine
  // to another.
  const std::string name = QuorvaneAccount::deviceName();
  // Timeouts are in seconds and depend on the work: cleaning waits 15 in live mode but 30 for a
  // command, and saving or asking waits 90. An empty word list is still sent, as [], while
  // instruction is left out when none is given. A note's title goes into its text, as
  // "Shopping:\n\nmilk".
  return {
      {"signIn", [](QuorvaneAccount& a) { return ignoring(a.signIn("anna@example.com", "pw")); }, "POST",
       "desktop-api/sign-in", false, 30,
       Json{{"email", "anna@example.com"}, {"password", "pw"}, {"name", name}}},
      {"signInCode",
       [](QuorvaneAccount& a) { return ignoring(a.signInCode("anna@example.com", "123456", "tk")); }, "POST",
       "desktop-api/sign-in/code", false, 30,
       Json{{"email", "anna@example.com"}, {"code", "123456"}, {"ticket", "tk"}, {"name", name}}},
      {"check", [](QuorvaneAccount& a) { return a.check(); }, "GET", "desktop-api/me", true, 30,
       std::nullopt},
      {"signOut", [](QuorvaneAccount& a) { return a.signOut(); }, "POST", "desktop-api/unlink", true, 30,
       Json::object()},
      {"voiceToken", [](QuorvaneAccount& a) { return ignoring(a.voiceToken()); }, "POST",
       "desktop-api/voice/token", true, 15, Json::object()},
      {"voiceClean live",
       [](QuorvaneAccount& a) { return ignoring(a.voiceClean("so um yes", "live", "chat", {"Quorvane"})); },
       "POST", "desktop-api/voice/clean", true, 15,
       Json{{"text", "so um yes"},
            {"mode", "live"},
            {"style", "chat"},
            {"words", {"Quorvane"}},
            {"corrections", true}}},
      {"voiceClean command",
       [](QuorvaneAccount& a) {
         return ignoring(a.voiceClean("dear Bo", "command", "email", {}, std::string("make it formal")));
       },
       "POST", "desktop-api/voice/clean", true, 30,
       Json{{"text", "dear Bo"},
            {"mode", "command"},
            {"style", "email"},
            {"words", Json::array()},
            {"corrections", true},
            {"instruction", "make it formal"}}},
      {"saveNote", [](QuorvaneAccount& a) { return ignoring(a.saveNote("milk", std::string("Shopping"))); },
       "POST", "desktop-api/save", true, 90, Json{{"text", "Shopping:\n\nmilk"}}},
      {"handle",
       [](QuorvaneAccount& a) {
         return ignoring(a.handle("What's on today?", {{"user", "Hi"}, {"assistant", "Hello"}}, nullptr));
       },
       "POST", "desktop-api/do", true, 90,
       Json{{"text", "What's on today?"},
            {"history",
             {{{"role", "user"}, {"content", "Hi"}}, {{"role", "assistant"}, {"content", "Hello"}}}},
            {"stream", true}}},
  };
}

class Requests : public AccountTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, CarryExactlyTheirMethodPathHeadersTimeoutAndBody) {
  const auto& c = GetParam();
  // A handler answers however many requests come, so a surplus one is caught by the count and not
  // by an empty queue.
  fake.http->setHandler([](const HttpRequest&) { return FakeHttpAnswer::json(200, Json::object()); });
  runTask(loop, c.run(*fake));
  ASSERT_EQ(fake.http->requests().size(), 1u);
  const HttpRequest& r = fake.http->lastRequest();
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.url, "https://quorvane.com/" + c.path);
  EXPECT_EQ(r.timeout, c.timeout);

  // Collected as sets, so the order of the headers does not matter, but one too many or too few
  // does.
  std::set<std::string> names;
  for (const auto& h : r.headers) names.insert(h.name);
  std::set<std::string> expected;
  if (c.method == "POST") expected.insert("Content-Type");
  if (c.bearer) expected.insert("Authorization");
  EXPECT_EQ(names, expected) << "no Accept, no user agent, nothing else";
  // The set hides a header sent twice; the plain count does not.
  EXPECT_EQ(r.headers.size(), expected.size());
  if (c.bearer) {
    EXPECT_EQ(r.header("Authorization"), "Bearer test-token");
  }
  if (c.method == "POST") {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }

  if (c.body) {
    // With exceptions off, a broken body parses to a discarded value that equals nothing, so the
    // test fails with a comparison instead of a throw.
    EXPECT_EQ(Json::parse(r.body, nullptr, false), *c.body);
  } else {
    EXPECT_EQ(r.body, "");
  }
}

// GoogleTest allows no spaces in these names, so "voiceClean live" becomes "voiceCleanlive"; the
// names must stay distinct once stripped. The cast is needed because isalnum is undefined for
// negative values, which a plain char may have.
INSTANTIATE_TEST_SUITE_P(EachOperation, Requests, ::testing::ValuesIn(requestCases()), [](const auto& info) {
  std::string n;
  for (char ch : info.param.name)
    if (std::isalnum(static_cast<unsigned char>(ch))) n += ch;
  return n;
});

TEST_F(AccountTest, ASignedInCallWithoutATokenSendsNothing) {
  // Taken out behind the account's back, so signedIn is still true while the store is empty. The
  // calls must go by the store.
  fake.secrets->remove(QuorvaneAccount::tokenKey);
  EXPECT_EQ(failure(fake->voiceClean("x", "clean", "chat", {})), kSignInFirst);
  EXPECT_EQ(failure(fake->voiceToken()), kSignInFirst);
  EXPECT_EQ(failure(fake->handle("q", {}, nullptr)), kSignInFirst);
  EXPECT_TRUE(fake.http->requests().empty());
  EXPECT_TRUE(fake->signedIn.get()) << "noticed only by the next check()";
}

TEST_F(AccountTest, EachCallReadsTheTokenWhenItIsMade) {
  fake.http->setHandler([](const HttpRequest&) { return FakeHttpAnswer::json(200, {{"token", "v"}}); });
  // The outer white space must be trimmed before use, since a line break has no place inside a
  // header value.
  fake.secrets->put(QuorvaneAccount::tokenKey, "  first\n");
  runTask(loop, fake->voiceToken());
  EXPECT_EQ(fake.http->lastRequest().header("Authorization"), "Bearer first");
  // Swapped without telling the account; a token remembered from the first call would show up in
  // the next header.
  fake.secrets->put(QuorvaneAccount::tokenKey, "second");
  runTask(loop, fake->voiceToken());
  EXPECT_EQ(fake.http->lastRequest().header("Authorization"), "Bearer second");
}

// --- Reading answers.

struct StatusCase {
  int status;
  std::string body;
  // Passed on to checked(): whether the call was one made as the signed-in user. It decides what a
  // 401 means.
  bool signedIn;
  std::string message;  // empty: succeeds
  bool signsOut = false;
};

class StatusRules : public AccountTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusRules, GiveTheirMessage) {
  const auto& c = GetParam();
  std::string message;
  Json object;
  try {
    // Called directly, with no request behind it, so the status and body can be combined freely.
    object = fake->checked(c.status, c.body, c.signedIn);
  } catch (const QuorvaneAccount::Failure& f) {
    message = f.message();
    EXPECT_EQ(f.description(), f.message());
  }
  // Success leaves message empty, so a failure that should not have happened shows its text here.
  EXPECT_EQ(message, c.message) << c.status << " " << c.body;
  if (c.message.empty()) {
    // object starts as null, so this also proves that checked() returned something: even an empty
    // body or a list must come back as an object in which fields can be looked up.
    EXPECT_TRUE(object.is_object());
  }
  if (c.signsOut) {
    expectSignedOut();
  } else {
    expectStillSignedIn();
  }
}

// The service's own words are used only when the body is valid JSON with a string under error; a
// number there or a broken byte gives the general text with the status. A 404 or 405 ignores the
// body altogether. A 401 signs out only when signedIn is true, even if the service words the
// message itself; with false it is just a refused attempt. Every status outside 200 to 299 in this
// table fails, 0 and 301 included.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusRules,
    ::testing::Values(
        StatusCase{204, "", true, ""}, StatusCase{200, "[1, 2]", true, ""}, StatusCase{299, "{}", false, ""},
        StatusCase{500, R"({"error": "MODEL OVERLOADED"})", true, "Model overloaded"},
        StatusCase{500, R"({"error": "Try later"})", true, "Try later"},
        StatusCase{500, "Internal Server Error", true, "quorVane couldn't do that (error 500)."},
        StatusCase{500, R"({"error": 5})", true, "quorVane couldn't do that (error 500)."},
        StatusCase{500, "{\"error\": \"bad \xff\"}", true, "quorVane couldn't do that (error 500)."},
        StatusCase{404, R"({"error": "x"})", true, kNotThere}, StatusCase{405, "", false, kNotThere},
        StatusCase{401, "", true, kSignedOut, true},
        StatusCase{401, R"({"error": "SESSION EXPIRED"})", true, "Session expired", true},
        StatusCase{401, R"({"error": "Wrong password"})", false, "Wrong password"},
        StatusCase{401, "", false, "quorVane couldn't do that (error 401)."},
        StatusCase{0, "", true, "quorVane couldn't do that (error 0)."},
        StatusCase{301, "", true, "quorVane couldn't do that (error 301)."},
        StatusCase{429, R"({"error": "429 !"})", true, "429 !"}));

struct ReadableCase {
  std::string in, out;
};
class Readable : public ::testing::TestWithParam<ReadableCase> {};
TEST_P(Readable, TurnsShoutingIntoASentence) {
  EXPECT_EQ(QuorvaneAccount::readable(GetParam().in), GetParam().out);
}
// Only a text without small letters is rewritten, keeping its first letter and lowering the rest,
// so "Try later" stays. Letters go by Unicode: the É of "ÉCHEC TOTAL" remains and the rest is
// lowered. Digits and brackets pass through, and texts with nothing to lower, such as "404", come
// back unchanged.
INSTANTIATE_TEST_SUITE_P(Table, Readable,
                         ::testing::Values(ReadableCase{"INVALID CODE", "Invalid code"},
                                           ReadableCase{"Try later", "Try later"},
                                           ReadableCase{"ÉCHEC TOTAL", "Échec total"},
                                           ReadableCase{"TOO MANY REQUESTS (429)", "Too many requests (429)"},
                                           ReadableCase{"404", "404"}, ReadableCase{"", ""},
                                           ReadableCase{"straße", "straße"}, ReadableCase{"X", "X"}));

// Each kind must give the same text, the cancelled and the too large answer as well, because none
// of them brought an answer the account could use.
TEST_F(AccountTest, TransportFailuresAllReadAsNoConnection) {
  for (auto kind : {HttpError::Kind::connection, HttpError::Kind::timeout, HttpError::Kind::cancelled,
                    HttpError::Kind::tooLarge}) {
    fake.http->enqueue(FakeHttpAnswer::failing(kind));
    EXPECT_EQ(failure(fake->voiceToken()), kUnreachable);
  }
  // A failed connection says nothing about the token, so none of the four may sign the user out.
  expectStillSignedIn();
}

TEST_F(AccountTest, AnAnswerThatNeverComesEndsAtTheTimeout) {
  fake.http->setHandler([](const HttpRequest&) { return FakeHttpAnswer::hanging(); });
  for (auto [mode, seconds] : {std::pair{"live", 15.0}, std::pair{"polish", 30.0}}) {
    // The clock is the loop's own and keeps running between the two rounds, so the wait is
    // measured from here.
    const double start = loop.now();
    EXPECT_EQ(failure(fake->voiceClean("x", mode, "chat", {})), kUnreachable);
    // Exact equality works because the loop's time is virtual: it moves to the timeout and does
    // not depend on how fast the test runs.
    EXPECT_EQ(loop.now() - start, seconds) << mode;
  }
}

TEST_F(AccountTest, A401OnASignedInCallSignsOutBeforeTheFailureArrives) {
  fake.http->enqueue(FakeHttpAnswer::json(401, Json::object()));
  std::vector<bool> seen;
  // Subscribing does not report the present value: signedIn is true at this point, yet the list
  // below holds a single false.
  auto sub = fake->signedIn.subscribe([&](const bool& v) { seen.push_back(v); });
  auto out = runToEnd(loop, fake->voiceClean("x", "clean", "chat", {}));
  ASSERT_TRUE(out->error);
  EXPECT_EQ(seen, std::vector<bool>{false});
  expectSignedOut();
  EXPECT_FALSE(fake.settings->engineReady()) << "the settings read the account's state";
}

// --- Signing in.

TEST_F(AccountTest, SignInKeepsTheTokenAndTheAnsweredEmail) {
  // The false starts this account signed out, unlike the fixture's, and the next line confirms it.
  FakeAccount out(nullptr, false);
  EXPECT_FALSE(out->signedIn.get());
  // The answered address differs from the typed one in its capitals, to show which of the two is
  // kept, in memory as well as in the defaults.
  out.http->enqueue(FakeHttpAnswer::json(200, {{"token", "new-token"}, {"email", "Anna@Example.com"}}));
  int notified = 0;
  auto sub = out->signedIn.subscribe([&](const bool&) { ++notified; });
  EXPECT_EQ(runTask(loop, out->signIn("anna@example.com", "pw")), SignIn::done());
  EXPECT_EQ(out.secrets->stored(QuorvaneAccount::tokenKey), "new-token");
  EXPECT_EQ(out->email.get(), "Anna@Example.com");
  EXPECT_EQ(out.defaults->values["quorvaneEmail"], "Anna@Example.com");
  EXPECT_TRUE(out->signedIn.get());
  // Watchers hear of the sign-in once, although the token, the address and the state all change.
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(out.settings->engineReady());
}

struct SignInCase {
  std::string name;
  Json answer;
  std::optional<SignIn> result;  // nothing: fails with "Couldn't sign in. Try again."
  std::string shownEmail;        // when signed in
};

class SignInAnswers : public AccountTest, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(SignInAnswers, AreReadByTheirRules) {
  const auto& c = GetParam();
  FakeAccount out(nullptr, false);
  out.http->enqueue(FakeHttpAnswer::json(200, c.answer));
  // A refused answer must leave nothing behind: no token in the store and no change of state.
  if (!c.result) {
    EXPECT_EQ(failure(out->signIn("typed@example.com", "pw")), kCouldNotSignIn);
    EXPECT_FALSE(out->signedIn.get());
    EXPECT_FALSE(out.secrets->stored(QuorvaneAccount::tokenKey));
    return;
  }
  EXPECT_EQ(runTask(loop, out->signIn("typed@example.com", "pw")), *c.result);
  if (c.result->kind == SignIn::Kind::needsCode) {
    EXPECT_FALSE(out->signedIn.get());
    // Counts the save calls, so writing the ticket would be noticed too, under whatever name.
    EXPECT_EQ(out.secrets->saves(), 0) << "nothing is saved until the code";
  } else {
    EXPECT_TRUE(out->signedIn.get());
    EXPECT_EQ(out->email.get(), c.shownEmail);
  }
}

// A code is asked for only when code_required is the JSON value true and a ticket comes with it;
// "yes" does not count. Without the ticket, a token in the same answer still signs in. Minutes
// that are missing or not a number become 15. A token counts only if it is a string that is not
// empty, so "" and 7 both fail.
INSTANTIATE_TEST_SUITE_P(
    Table, SignInAnswers,
    ::testing::Values(
        SignInCase{"typedEmailWhenNoneAnswered", {{"token", "t"}}, SignIn::done(), "typed@example.com"},
        SignInCase{"codeWithMinutes",
                   {{"code_required", true}, {"ticket", "tk"}, {"minutes", 10}},
                   SignIn::needsCode("tk", 10),
                   ""},
        SignInCase{"codeWithoutMinutes",
                   {{"code_required", true}, {"ticket", "tk"}},
                   SignIn::needsCode("tk", 15),
                   ""},
        SignInCase{"codeWithOddMinutes",
                   {{"code_required", true}, {"ticket", "tk"}, {"minutes", "ten"}},
                   SignIn::needsCode("tk", 15),
                   ""},
        SignInCase{"codeWithoutTicketButToken",
                   {{"code_required", true}, {"token", "t"}},
                   SignIn::done(),
                   "typed@example.com"},
        SignInCase{"codeWithoutTicket", {{"code_required", true}}, std::nullopt, ""},
        SignInCase{"codeRequiredNotTrue", {{"code_required", "yes"}, {"ticket", "tk"}}, std::nullopt, ""},
        SignInCase{"emptyToken", {{"token", ""}}, std::nullopt, ""},
        SignInCase{"tokenNotAString", {{"token", 7}}, std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(AccountTest, ATokenThatCannotBeSavedIsNotASignIn) {
  FakeAccount out(nullptr, false);
  // The service accepts the password here and only the store fails. The account must then stay
  // signed out and must not store the address, or it would claim a sign-in that the next start
  // could not find.
  out.secrets->refuseSaves = true;
  out.http->enqueue(FakeHttpAnswer::json(200, {{"token", "t"}}));
  EXPECT_EQ(failure(out->signIn("a@example.com", "pw")), kCouldNotSignIn);
  EXPECT_FALSE(out->signedIn.get());
  EXPECT_FALSE(out.defaults->values.count("quorvaneEmail"));
}

TEST_F(AccountTest, AWrongPasswordShowsTheServicesWordsAndTouchesNothing) {
  // The same status that ends a session on other calls only refuses this attempt, so the sign-in
  // that was already there stays.
  fake.http->enqueue(FakeHttpAnswer::json(401, {{"error", "WRONG EMAIL OR PASSWORD"}}));
  EXPECT_EQ(failure(fake->signIn("anna@example.com", "nope")), "Wrong email or password");
  expectStillSignedIn();
}

TEST_F(AccountTest, TheEmailedCodeFinishesTheSignIn) {
  FakeAccount out(nullptr, false);
  out.http->enqueue(FakeHttpAnswer::json(200, {{"code_required", true}, {"ticket", "tk"}}));
  out.http->enqueue(FakeHttpAnswer::json(200, {{"token", "coded"}, {"email", "anna@example.com"}}));
  SignIn first = runTask(loop, out->signIn("anna@example.com", "pw"));
  ASSERT_EQ(first.kind, SignIn::Kind::needsCode);
  // The ticket links the two steps and is handed over by the caller, together with the address,
  // which has to be given again.
  runTask(loop, out->signInCode("anna@example.com", "123456", first.ticket));
  EXPECT_EQ(out.secrets->stored(QuorvaneAccount::tokenKey), "coded");
  EXPECT_TRUE(out->signedIn.get());

  // A new account, since the first one is now signed in and could not show that a wrong code
  // leaves the state alone.
  FakeAccount again(nullptr, false);
  again.http->enqueue(FakeHttpAnswer::json(400, {{"error", "INVALID CODE"}}));
  EXPECT_EQ(failure(again->signInCode("a@example.com", "000000", "tk")), "Invalid code");
  EXPECT_FALSE(again->signedIn.get());
}

TEST_F(AccountTest, TheDeviceIsNamedForTheService) {
  const std::string name = QuorvaneAccount::deviceName();
  EXPECT_EQ(name.rfind("Quorvane Voice on ", 0), 0u);
  // The prefix alone is not enough; something has to follow it to tell one device from another.
  EXPECT_GT(name.size(), std::string("Quorvane Voice on ").size());
}

// --- Checking and signing out.

TEST_F(AccountTest, CheckSignsOutOnlyOnA401) {
  // The answers go to the same account one after another, so each must leave it signed in for the
  // next. No failure may come out of check() itself either.
  for (auto answer :
       {FakeHttpAnswer::json(200, Json::object()), FakeHttpAnswer::json(500, Json::object()),
        FakeHttpAnswer::json(404, Json::object()), FakeHttpAnswer::failing(HttpError::Kind::timeout)}) {
    fake.http->enqueue(answer);
    runTask(loop, fake->check());
    expectStillSignedIn();
  }
  fake.http->enqueue(FakeHttpAnswer::json(401, Json::object()));
  runTask(loop, fake->check());
  expectSignedOut();
}

// Here the missing token is noticed: check() needs no request for it and brings signedIn, the
// email and the stored address into line with the empty store.
TEST_F(AccountTest, CheckNoticesATokenRemovedByOtherMeans) {
  fake.secrets->remove(QuorvaneAccount::tokenKey);
  runTask(loop, fake->check());
  EXPECT_TRUE(fake.http->requests().empty());
  expectSignedOut();
}

// The service cannot be told, but the local sign-out must not wait for that: the token goes
// although the unlink request failed, and the failure is not passed on.
TEST_F(AccountTest, SignOutWhileOfflineStillSignsOutHere) {
  fake.http->enqueue(FakeHttpAnswer::failing(HttpError::Kind::connection));
  runTask(loop, fake->signOut());
  // Exactly one attempt is made; a failed unlink is not repeated.
  ASSERT_EQ(fake.http->requests().size(), 1u);
  EXPECT_EQ(fake.http->lastRequest().body, "{}");
  expectSignedOut();
}

// Without a token there is nothing to send to the service, yet the rest of the local state must
// still be cleared.
TEST_F(AccountTest, SignOutWithoutATokenSendsNothingAndSignsOut) {
  fake.secrets->remove(QuorvaneAccount::tokenKey);
  runTask(loop, fake->signOut());
  EXPECT_TRUE(fake.http->requests().empty());
  expectSignedOut();
}

// A keyring that may block is called on worker threads, in the order asked.
TEST_F(AccountTest, ABlockingKeyringKeepsTheOrderOfItsCalls) {
  fake.secrets->blocking = true;
  // Every request but the unlink gets the same answer, which serves both the sign-in and the voice
  // token call.
  fake.http->setHandler([](const HttpRequest& r) {
    if (r.url.ends_with("unlink")) return FakeHttpAnswer::json(200, Json::object());
    return FakeHttpAnswer::json(200, {{"token", "fresh"}, {"email", "b@example.com"}});
  });
  runTask(loop, fake->signOut());
  // Nothing waits for this removal, so it may still be pending when the next sign-in saves its
  // token. If it ran after that save, it would delete "fresh".
  fake->signOutLocally();  // a removal started just before the next save
  runTask(loop, fake->signIn("b@example.com", "pw"));
  EXPECT_EQ(fake.secrets->stored(QuorvaneAccount::tokenKey), "fresh");
  EXPECT_TRUE(fake->signedIn.get());
  EXPECT_EQ(runTask(loop, fake->voiceToken()), "fresh") << "the token answer of the handler";
  EXPECT_EQ(fake.http->lastRequest().header("Authorization"), "Bearer fresh");
}

TEST_F(AccountTest, TheTokenNeverReachesTheLogOrAMessage) {
  ScopedCapturingLogger log;
  // The two calls fail in different ways: the voice token call gets a 500 and the cleaning call a
  // 401, which also signs out.
  fake.http->setHandler([](const HttpRequest& r) {
    return FakeHttpAnswer::json(r.url.ends_with("token") ? 500 : 401, Json::object());
  });
  // Failures of spawned tasks are logged with their message.
  auto h1 = spawn(fake->voiceToken());
  auto h2 = spawn(fake->voiceClean("x", "clean", "chat", {}));
  loop.runAll();
  // Without any log lines the loop below would check nothing and still pass.
  ASSERT_FALSE(log->lines().empty());
  for (const auto& line : log->lines()) EXPECT_EQ(line.message.find(FakeAccount::token), std::string::npos);
}

}  // namespace
}  // namespace qv
