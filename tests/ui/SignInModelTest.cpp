/*
 * Drives the sign-in model through its credentials, code and signed-in steps against scripted HTTP
 * answers, then checks the window that hosts it. A test queues an answer on account.http, fills
 * the model's fields, calls submit() or a step's own method, and runs the virtual loop. Answers
 * arrive only while that loop runs, so checks placed between the call and settle() see the request
 * still pending. Saved defaults are set before the model is made, because the email is already
 * filled in when creation returns.
 */
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/FakeAccount.h"
#include "platform/fake/FakeWindows.h"
#include "platform/fake/FakeWorkspace.h"
#include "platform/fake/VirtualLoop.h"
#include "ui/SignInModel.h"
#include "ui/SignInWindow.h"

namespace qv {
namespace {

using Step = SignInModel::Step;
using Lead = SignInModel::Lead;

const std::string kCodeAnswerTicket = "ticket-7";

// A signed-out account over a scripted service, a browser and a window system.
class SignInModelTest : public ::testing::Test {
 protected:
  // Order matters here: scope is built on loop, and members are destroyed in reverse, so account
  // and scope are gone before the loop they were given.
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  FakeAccount account{nullptr, false};
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();

  // Each call hands out the same account, defaults and workspace, so a test can inspect through
  // its own members what a model or window did.
  SignInModel::Services services() { return {account.account, account.defaults, workspace}; }
  std::shared_ptr<SignInModel> make() { return SignInModel::create(services()); }

  // Runs until nothing is left to do, timers included.
  void settle() { loop.runAll(120); }

  // Needs at least one request to have been sent, which is why tests assert the request count
  // first where it could be in doubt.
  Json lastBody() const { return Json::parse(account.http->lastRequest().body); }
  // The token is what makes a 200 count as a sign-in: the noToken case below also gets a 200, but
  // ends with an error message.
  static FakeHttpAnswer signedInAnswer() {
    return FakeHttpAnswer::json(200, {{"token", "new-token"}, {"email", "anna@example.com"}});
  }
  // Carries a ticket in place of a token, so the model moves to the code step and must send the
  // ticket back with the code.
  static FakeHttpAnswer codeAnswer() {
    return FakeHttpAnswer::json(200,
                                {{"code_required", true}, {"ticket", kCodeAnswerTicket}, {"minutes", 10}});
  }
  // Uses up one answer and leaves one request on record, so the first code sent afterwards is
  // request number two.
  std::shared_ptr<SignInModel> atCodeStep() {
    auto model = make();
    model->email = "anna@example.com";
    model->password = "pw";
    account.http->enqueue(codeAnswer());
    model->submit();
    settle();
    return model;
  }
};

TEST_F(SignInModelTest, OpensWithTheLastEmailFilledInAndThePasswordEmpty) {
  account.defaults->values["quorvaneLastEmail"] = "anna@example.com";
  auto model = make();
  EXPECT_EQ(model->email.get(), "anna@example.com");
  EXPECT_EQ(model->password.get(), "");
  EXPECT_EQ(model->step(), Step::credentials);
  EXPECT_EQ(model->headingState(), " sign in");
  EXPECT_EQ(model->lead(), std::nullopt);
  EXPECT_EQ(model->mainButtonTitle(), "enter >");
  EXPECT_FALSE(model->mainButtonEnabled()) << "no password yet";
}

TEST_F(SignInModelTest, WithoutASavedEmailTheFieldIsEmpty) {
  // The defaults hold values of mixed types, so the model has to check the type before using what
  // it finds.
  account.defaults->values["quorvaneLastEmail"] = 42;  // not a string: as if nothing was saved
  EXPECT_EQ(make()->email.get(), "");
}

TEST_F(SignInModelTest, SigningInSavesTheEmailAsTypedAndSendsItTrimmed) {
  auto model = make();
  model->email = " anna@example.com\t";
  model->password = " secret ";
  auto answer = signedInAnswer();
  // Holds the answer back so that the busy state can be checked between submit() and settle().
  answer.delay = 1;
  account.http->enqueue(answer);

  model->submit();
  EXPECT_TRUE(model->working.get());
  EXPECT_EQ(model->mainButtonTitle(), "signing in\u2026");
  EXPECT_FALSE(model->mainButtonEnabled());
  // The email is saved at submit, before the service has answered, and with its spaces; trimming
  // applies only to the copy in the request body.
  EXPECT_EQ(account.defaults->values["quorvaneLastEmail"], " anna@example.com\t");

  settle();
  ASSERT_EQ(account.http->requests().size(), 1u);
  EXPECT_EQ(lastBody()["email"], "anna@example.com");
  EXPECT_EQ(lastBody()["password"], " secret ") << "a password is sent exactly as typed";
  EXPECT_FALSE(model->working.get());
  // Success clears the password, while a failure keeps it, as the failure table below checks.
  EXPECT_EQ(model->password.get(), "");
  EXPECT_EQ(model->message.get(), std::nullopt);
  EXPECT_EQ(model->step(), Step::signedIn);
  EXPECT_EQ(model->headingState(), " signed in");
  EXPECT_EQ(model->lead(), (Lead{"Quorvane Voice is ready - hold your key and talk. ", "anna@example.com"}));
  EXPECT_EQ(model->mainButtonTitle(), "done >");
  EXPECT_TRUE(model->mainButtonEnabled());
}

// The name becomes the test's suffix, so it must be unique in its table and hold only letters,
// digits or underscores.
struct FailureCase {
  std::string name;
  FakeHttpAnswer answer;
  std::string message;
};

class SignInFailures : public SignInModelTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SignInFailures, ShowTheSentenceAndKeepTheFields) {
  const auto& c = GetParam();
  auto model = make();
  model->email = "anna@example.com";
  model->password = "wrong";
  account.http->enqueue(c.answer);
  // Calls signIn() directly, where other tests go through submit(), so the outcome does not depend
  // on how the main button is routed.
  model->signIn();
  settle();
  EXPECT_EQ(model->message.get(), c.message);
  EXPECT_EQ(model->email.get(), "anna@example.com");
  EXPECT_EQ(model->password.get(), "wrong");
  EXPECT_FALSE(model->working.get());
  EXPECT_EQ(model->step(), Step::credentials);
  EXPECT_TRUE(model->mainButtonEnabled()) << "the user can try again at once";

  // The next attempt starts without the old message.
  auto slow = signedInAnswer();
  // With the answer still pending at the last check, the message can only have been cleared by the
  // start of the attempt, not by its success.
  slow.delay = 1;
  account.http->enqueue(slow);
  model->signIn();
  EXPECT_EQ(model->message.get(), std::nullopt);
}

// Covers three ways to fail: an error sent by the service, shown in sentence case ("WRONG EMAIL OR
// PASSWORD" becomes "Wrong email or password"), no connection at all, and a 200 without a token,
// which gets the general message.
INSTANTIATE_TEST_SUITE_P(
    Table, SignInFailures,
    ::testing::Values(
        FailureCase{"wrongPassword", FakeHttpAnswer::json(401, {{"error", "WRONG EMAIL OR PASSWORD"}}),
                    "Wrong email or password"},
        FailureCase{"offline", FakeHttpAnswer::failing(HttpError::Kind::connection),
                    "Couldn't reach quorVane - check your internet connection."},
        FailureCase{"noToken", FakeHttpAnswer::json(200, Json::object()), "Couldn't sign in. Try again."}),
    [](const auto& info) { return info.param.name; });

struct EmptyFieldCase {
  std::string name;
  std::string email;
  std::string password;
  bool sends;
};

class SignInEmptyFields : public SignInModelTest, public ::testing::WithParamInterface<EmptyFieldCase> {};

TEST_P(SignInEmptyFields, ReturnSignsInOnlyWithBothFieldsFilled) {
  const auto& c = GetParam();
  auto model = make();
  model->email = c.email;
  model->password = c.password;
  // Queued in every case, so where nothing is sent the reason is the model's refusal and not a
  // lack of answers.
  account.http->enqueue(signedInAnswer());
  EXPECT_EQ(model->mainButtonEnabled(), c.sends);
  model->submit();
  EXPECT_EQ(model->working.get(), c.sends);
  // A refused submit must leave the defaults untouched too, so the email is saved only when a
  // request really goes out.
  EXPECT_EQ(account.defaults->values.count("quorvaneLastEmail"), c.sends ? 1u : 0u);
  settle();
  EXPECT_EQ(account.http->requests().size(), c.sends ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SignInEmptyFields,
                         ::testing::Values(EmptyFieldCase{"both", "anna@example.com", "pw", true},
                                           EmptyFieldCase{"noPassword", "anna@example.com", "", false},
                                           EmptyFieldCase{"noEmail", "", "pw", false},
                                           // Emptiness is judged before trimming.
                                           EmptyFieldCase{"blankPassword", "anna@example.com", " ", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SignInModelTest, NothingMoreIsSentWhileARequestIsInFlight) {
  auto model = make();
  model->email = "anna@example.com";
  model->password = "pw";
  auto slow = signedInAnswer();
  slow.delay = 5;
  account.http->enqueue(slow);
  model->submit();
  // One second into a five-second answer the request is still open, so both calls below must be
  // dropped, whether they come through the button or directly.
  loop.advance(1);
  model->submit();
  model->signIn();
  settle();
  EXPECT_EQ(account.http->requests().size(), 1u);
}

TEST_F(SignInModelTest, ACodeRequestSwitchesToTheCodeStep) {
  auto model = atCodeStep();
  EXPECT_EQ(model->step(), Step::code);
  EXPECT_EQ(model->ticket.get(), kCodeAnswerTicket);
  EXPECT_EQ(model->lead(), (Lead{"We emailed a code to ", "anna@example.com"}));
  EXPECT_EQ(model->headingState(), " sign in");
  EXPECT_EQ(model->mainButtonTitle(), "enter >");
  EXPECT_FALSE(model->mainButtonEnabled()) << "no code yet";
  EXPECT_FALSE(account->signedIn.get());

  model->submit();  // Return with an empty code
  EXPECT_FALSE(model->working.get());

  model->code = " 123456 ";
  // This answer has no delay, yet the busy title can still be checked below because nothing is
  // delivered before settle().
  account.http->enqueue(signedInAnswer());
  model->submit();
  EXPECT_EQ(model->mainButtonTitle(), "checking\u2026");
  EXPECT_FALSE(model->mainButtonEnabled());
  settle();
  // The credentials sent by atCodeStep() are the first request and the code is the second; the
  // empty submit added none.
  ASSERT_EQ(account.http->requests().size(), 2u);
  EXPECT_EQ(account.http->lastRequest().url, "https://quorvane.com/desktop-api/sign-in/code");
  // The code is trimmed like the email, from " 123456 " to "123456", whereas the password goes out
  // as typed.
  EXPECT_EQ(lastBody()["code"], "123456");
  EXPECT_EQ(lastBody()["ticket"], kCodeAnswerTicket);
  EXPECT_EQ(lastBody()["email"], "anna@example.com");
  EXPECT_TRUE(account->signedIn.get());
  EXPECT_EQ(model->ticket.get(), std::nullopt);
  EXPECT_EQ(model->password.get(), "");
  EXPECT_FALSE(model->working.get());
  EXPECT_EQ(model->step(), Step::signedIn);
}

TEST_F(SignInModelTest, AWrongCodeKeepsTheCodeStep) {
  auto model = atCodeStep();
  model->code = "000000";
  account.http->enqueue(FakeHttpAnswer::json(400, {{"error", "INVALID CODE"}}));
  model->finishCode();
  settle();
  EXPECT_EQ(model->message.get(), "Invalid code");
  EXPECT_EQ(model->step(), Step::code);
  // The rejected code stays in its field, so the user can correct a digit instead of typing it all
  // again.
  EXPECT_EQ(model->code.get(), "000000");
  EXPECT_FALSE(model->working.get());
}

TEST_F(SignInModelTest, UsingADifferentEmailReturnsToTheFirstStepKeepingTheEmail) {
  auto model = atCodeStep();
  model->code = "000000";
  account.http->enqueue(FakeHttpAnswer::json(400, {{"error", "INVALID CODE"}}));
  model->finishCode();
  settle();
  // Makes sure there is a message to lose; otherwise the check that it is cleared would pass
  // without proving anything.
  ASSERT_TRUE(model->message->has_value());

  model->useDifferentEmail();
  EXPECT_EQ(model->step(), Step::credentials);
  EXPECT_EQ(model->ticket.get(), std::nullopt);
  EXPECT_EQ(model->code.get(), "");
  EXPECT_EQ(model->message.get(), std::nullopt);
  EXPECT_EQ(model->email.get(), "anna@example.com");
}

TEST_F(SignInModelTest, TheViewHearsOfEveryChangeItShows) {
  auto model = make();
  int changes = 0;
  auto sub = model->onChange([&] { ++changes; });
  model->email = "anna@example.com";
  model->password = "pw";
  // Each assignment to a field notifies once, and it does so at once, without the loop having to
  // run.
  EXPECT_EQ(changes, 2);
  account.http->enqueue(signedInAnswer());
  // The counter is not reset, so the bound of 7 includes the two edits above and the sign-in has
  // to add at least five.
  model->signIn();
  settle();
  // working on and off, the message cleared, the account's address and state, the password cleared.
  EXPECT_GE(changes, 7);
  EXPECT_EQ(model->step(), Step::signedIn);
}

TEST_F(SignInModelTest, AModelGoneBeforeTheAnswerIsLeftAlone) {
  auto model = make();
  model->email = "anna@example.com";
  model->password = "pw";
  auto slow = signedInAnswer();
  slow.delay = 1;
  account.http->enqueue(slow);
  model->signIn();
  std::weak_ptr<SignInModel> weak = model;
  // Drops the test's only strong reference while the request is open; a callback that held the
  // model strongly would keep it alive and fail the next check.
  model.reset();
  EXPECT_TRUE(weak.expired()) << "the request holds the model weakly";
  settle();
  EXPECT_TRUE(account->signedIn.get()) << "the sign-in itself still completes";
}

// --- Pages of the service.

struct PageCase {
  std::string name;
  std::optional<std::string> server;  // the "quorvaneServer" preference
  std::string path;
  std::string opened;
};

class SignInPages : public SignInModelTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(SignInPages, OpenTheBaseAddressAndThePathWithOneSlash) {
  const auto& c = GetParam();
  // Without a value the preference stays unset, and the model falls back to its default address.
  if (c.server) account.defaults->values["quorvaneServer"] = *c.server;
  auto model = make();
  EXPECT_TRUE(model->open(c.path));
  // Comparing the whole list also proves that the page was opened exactly once.
  EXPECT_EQ(workspace->openedURLs, std::vector<std::string>{c.opened});
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignInPages,
    ::testing::Values(PageCase{"forgotPassword", std::nullopt, std::string(SignInModel::forgotPasswordPage),
                               "https://quorvane.com/app"},
                      PageCase{"signUp", std::nullopt, std::string(SignInModel::signUpPage),
                               "https://quorvane.com/app?signup"},
                      PageCase{"baseEndingInSlash", "https://quorvane.com/", "app",
                               "https://quorvane.com/app"},
                      PageCase{"baseWithPathAndSlashes", "https://example.com/voice//", "app",
                               "https://example.com/voice/app"},
                      PageCase{"localServer", "http://127.0.0.1:8080", "app", "http://127.0.0.1:8080/app"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SignInModelTest, AnAddressThatDoesNotParseOpensNothing) {
  auto model = make();
  EXPECT_FALSE(model->open("two words"));
  // A percent sign must start an escape of two hex digits, and "su" is not one.
  EXPECT_FALSE(model->open("100%sure"));
  EXPECT_TRUE(workspace->openedURLs.empty());
  EXPECT_EQ(SignInModel::pageAddress("", "app"), std::nullopt) << "no scheme";
  // A character outside ASCII is refused rather than escaped, while the valid escape in the next
  // check passes through without being escaped again.
  EXPECT_EQ(SignInModel::pageAddress("https://quorvane.com", "caf\u00E9"), std::nullopt);
  EXPECT_EQ(SignInModel::pageAddress("https://quorvane.com", "a%20b"), "https://quorvane.com/a%20b");
}

// --- The window.

TEST_F(SignInModelTest, ShowingTwiceReusesTheWindowAndDoneClosesIt) {
  account.defaults->values["quorvaneLastEmail"] = "anna@example.com";
  auto windows = std::make_shared<FakeWindows>();
  SignInWindow window(services(), windows);
  window.close();  // before the first show: nothing to close

  window.show();
  window.show();
  ASSERT_EQ(windows->made.size(), 1u);
  const auto& made = windows->made[0];
  EXPECT_EQ(made.kind, WindowKind::signIn);
  EXPECT_EQ(made.contentSize, (Size{400, 420}));
  EXPECT_EQ(made.title, "quorVane");
  // The cast must name the exact stored type, shared pointer included, or any_cast throws.
  auto model = std::any_cast<std::shared_ptr<SignInModel>>(made.model);
  EXPECT_EQ(model, window.model());
  EXPECT_EQ(model->email.get(), "anna@example.com");
  // The window is centered only when it is made; the second show() just activates it, so a window
  // the user has moved stays where it is.
  EXPECT_EQ(made.window->calls, (std::vector<std::string>{"center", "activate", "activate"}));
  EXPECT_TRUE(made.window->key);

  // The email came from the defaults, so a password is enough to enable submit().
  model->password = "pw";
  account.http->enqueue(signedInAnswer());
  model->submit();
  settle();
  ASSERT_EQ(model->step(), Step::signedIn);
  EXPECT_TRUE(made.window->visible) << "the confirmation stays until \"done >\"";
  // In the signed-in step submit() sends nothing and asks the window to close.
  model->submit();  // "done >"
  EXPECT_FALSE(made.window->visible);

  // Closing hides the window without discarding it, so showing it again brings back the same one.
  window.show();
  EXPECT_EQ(windows->made.size(), 1u);
  EXPECT_TRUE(made.window->visible);
}

}  // namespace
}  // namespace qv
