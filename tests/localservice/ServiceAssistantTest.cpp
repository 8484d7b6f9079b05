// The assistant endpoints of the local service: notes, and questions with and without a language
// model (a small OpenAI-compatible server on 127.0.0.1 streaming its answer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "QuorvaneService/LanguageModel.h"
#include "QuorvaneService/ServiceStore.h"
#include "ScopedEnv.h"
#include "localservice/LocalService.h"
#include "support/ServeInBackground.h"

namespace qv::test {
namespace {

using Done = QuorvaneAccount::Done;
using Progress = QuorvaneAccount::Progress;

// Answers chat completions as server-sent events, one piece per event.
class FakeModelServer {
 public:
  explicit FakeModelServer(std::vector<std::string> pieces, int status = 200) : pieces_(std::move(pieces)) {
    server_.Post("/v1/chat/completions", [this, status](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(Json::parse(req.body, nullptr, false));
        authorizations_.push_back(req.get_header_value("Authorization"));
      }
      if (status != 200) {
        // Like some endpoints, the error repeats the request it got, headers and all.
        std::string echoed = "model is loading; the request was: POST " + req.path;
        for (const auto& [name, value] : req.headers) echoed += "\n" + name + ": " + value;
        res.status = status;
        res.set_content(Json{{"error", {{"message", echoed}}}}.dump(), "application/json");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        for (const auto& p : pieces_) {
          const std::string event =
              "data: " + Json{{"choices", {{{"index", 0}, {"delta", {{"content", p}}}}}}}.dump() + "\n\n";
          sink.write(event.data(), event.size());
        }
        const std::string end = "data: [DONE]\n\n";
        sink.write(end.data(), end.size());
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = serveInBackground(server_);
  }
  ~FakeModelServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<Json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  std::vector<std::string> pieces_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Json> requests_;
  std::vector<std::string> authorizations_;
};

std::string describe(const std::vector<Progress>& progress) {
  std::string out;
  for (const auto& p : progress)
    out += (p.kind == Progress::Kind::status ? "status:" : "piece:") + p.text + "|";
  return out;
}

TEST_F(LocalServiceTest, QuestionsStreamThroughTheConfiguredLanguageModel) {
  FakeModelServer model({"Paris ", "is the ", "capital."});
  options.model = service::LanguageModel::Config{model.url(), "tiny-llama", "sk-test"};
  start();
  signIn();
  std::vector<Progress> progress;
  const Done done =
      run((*client)->handle("What is the capital of France?", {{"user", "Hi"}, {"assistant", "Hello!"}},
                            [&](const Progress& p) { progress.push_back(p); }));
  EXPECT_EQ(done, (Done{Done::Kind::answer, "Paris is the capital."}));
  EXPECT_EQ(describe(progress), "status:Thinking|piece:Paris |piece:is the |piece:capital.|");

  ASSERT_EQ(model.requests().size(), 1u);
  const Json sent = model.requests()[0];
  EXPECT_EQ(sent["model"], "tiny-llama");
  EXPECT_EQ(sent["stream"], true);
  ASSERT_EQ(sent["messages"].size(), 4u);
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  EXPECT_EQ(sent["messages"][1], (Json{{"role", "user"}, {"content", "Hi"}}));
  EXPECT_EQ(sent["messages"][2], (Json{{"role", "assistant"}, {"content", "Hello!"}}));
  EXPECT_EQ(sent["messages"][3], (Json{{"role", "user"}, {"content", "What is the capital of France?"}}));
  EXPECT_EQ(model.authorizations()[0], "Bearer sk-test");

  // A spoken instruction goes to the model too, and its answer is the text.
  EXPECT_EQ(
      run((*client)->voiceClean("see you tomorrow", "command", "email", {}, std::string("make it formal"))),
      "Paris is the capital.");
  const Json command = model.requests()[1];
  EXPECT_NE(command["messages"][1]["content"].get<std::string>().find("make it formal"), std::string::npos);
  EXPECT_NE(command["messages"][1]["content"].get<std::string>().find("see you tomorrow"), std::string::npos);
  // Notes are still kept by the service itself.
  EXPECT_EQ(run((*client)->handle("note buy milk", {}, nullptr)).kind, Done::Kind::note);
  EXPECT_EQ(model.requests().size(), 2u);
}

TEST_F(LocalServiceTest, AFailingLanguageModelEndsTheStreamWithItsError) {
  FakeModelServer model({}, 503);
  options.model = service::LanguageModel::Config{model.url(), "tiny-llama", ""};
  start();
  signIn();
  EXPECT_EQ(failure((*client)->handle("Why is the sky blue?", {}, nullptr)),
            "The language model answered with an error (503).");
  EXPECT_EQ(failure((*client)->voiceClean("hi", "command", "general", {}, std::string("shorter"))),
            "The language model answered with an error (503).");
  EXPECT_TRUE(model.authorizations()[0].empty()) << "no key, no Authorization header";
}

TEST_F(LocalServiceTest, AModelErrorThatEchoesTheRequestKeepsTheKeyFromTheClientAndTheLog) {
  FakeModelServer model({}, 400);
  options.model = service::LanguageModel::Config{model.url(), "tiny-llama", "sk-live-0123456789"};
  start();
  signIn();
  EXPECT_EQ(failure((*client)->handle("Why is the sky blue?", {}, nullptr)),
            "The language model answered with an error (400).");
  EXPECT_EQ(failure((*client)->voiceClean("hi", "command", "general", {}, std::string("shorter"))),
            "The language model answered with an error (400).");
  // The request without "stream", as another client would send it.
  auto r = raw().Post("/desktop-api/do", bearer(client->token()), R"({"text":"Why?"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("sk-live"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("an error (400)"), std::string::npos) << r->body;

  ASSERT_EQ(model.authorizations().size(), 3u);
  EXPECT_EQ(model.authorizations()[0], "Bearer sk-live-0123456789") << "the model did get the key to echo";
  for (const auto& line : log()) EXPECT_EQ(line.find("sk-live"), std::string::npos) << line;
}

TEST_F(LocalServiceTest, WithoutALanguageModelNotesAreSavedAndOtherRequestsSaySoPlainly) {
  signIn();
  struct Case {
    std::string request;
    Done::Kind kind;
    std::string reply;
  };
  for (const auto& c : std::vector<Case>{
           {"Note: buy milk and bread", Done::Kind::note, "Saved to your notes: Buy milk and bread"},
           {"remember that the code is in the drawer", Done::Kind::note,
            "Saved to your notes: The code is in the drawer"},
           {"Remember to call Anna", Done::Kind::note, "Saved to your notes: Remember to call Anna"},
           {"save this to my notes: the wifi is upstairs", Done::Kind::note,
            "Saved to your notes: The wifi is upstairs"},
           {"take a note", Done::Kind::answer, "What should the note say?"},
           {"notes are great, what do you think?", Done::Kind::answer, service::Service::noModelSentence()},
           {"What is the capital of France?", Done::Kind::answer, service::Service::noModelSentence()},
       }) {
    SCOPED_TRACE(c.request);
    std::vector<Progress> progress;
    EXPECT_EQ(run((*client)->handle(c.request, {}, [&](const Progress& p) { progress.push_back(p); })),
              (Done{c.kind, c.reply}));
  }
  EXPECT_EQ(run((*client)->saveNote("milk\nbread", std::string("Shopping"))), "Saved.");
  EXPECT_EQ(failure((*client)->voiceClean("see you", "command", "chat", {}, std::string("make it formal"))),
            service::Service::noModelSentence());

  // A request without "stream" gets one object.
  auto r = raw().Post("/desktop-api/do", bearer(client->token()), R"({"text":"note call the bank"})",
                      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Json::parse(r->body), (Json{{"reply", "Saved to your notes: Call the bank"}, {"kind", "note"}}));

  service::ServiceStore store(options.dataFolder);
  std::vector<std::string> notes;
  for (const auto& n : store.notes()) notes.push_back(n.text);
  EXPECT_EQ(notes, (std::vector<std::string>{"Buy milk and bread", "The code is in the drawer",
                                             "Remember to call Anna", "The wifi is upstairs",
                                             "Shopping:\n\nmilk\nbread", "Call the bank"}));
}

TEST(LanguageModelConfig, ComesFromTheEnvironmentOrAPrivateFileAndKeepsKeysOffPlainHttp) {
  TempDir dir;
  const auto file = dir.path() / "config.json";
  std::string problem;
  {
    ScopedEnv url("QUORVANE_MODEL_URL", "");
    EXPECT_FALSE(service::LanguageModel::configured(file, &problem)) << "nothing configured";
    std::ofstream(file) << R"({"url":"http://127.0.0.1:11434/v1/","model":"llama3","key":"k"})";
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto c = service::LanguageModel::configured(file, &problem);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->url, "http://127.0.0.1:11434/v1");
    EXPECT_EQ(c->model, "llama3");
    EXPECT_EQ(c->key, "k");
    std::filesystem::permissions(file, std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    EXPECT_FALSE(service::LanguageModel::configured(file, &problem));
    EXPECT_NE(problem.find("make it 0600"), std::string::npos);
  }
  {
    ScopedEnv url("QUORVANE_MODEL_URL", "http://192.168.1.5:8080/v1");
    problem.clear();
    EXPECT_FALSE(service::LanguageModel::configured(file, &problem));
    EXPECT_NE(problem.find("must be https"), std::string::npos);
  }
  {
    ScopedEnv url("QUORVANE_MODEL_URL", "http://localhost:hunter2@192.0.2.1:9/v1");
    problem.clear();
    EXPECT_FALSE(service::LanguageModel::configured(file, &problem));
    EXPECT_NE(problem.find("name or password"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("hunter2"), std::string::npos) << "the log line never repeats the address";
  }
  {
    ScopedEnv url("QUORVANE_MODEL_URL", "https://models.example.com/v1");
    ScopedEnv name("QUORVANE_MODEL_NAME", "big");
    auto c = service::LanguageModel::configured(file, &problem);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->url, "https://models.example.com/v1");
    EXPECT_EQ(c->model, "big");
  }
}

TEST(LanguageModelPayload, KeepsTheMostRecentTurnsThatFitAndRefusesWhatCannotBeCut) {
  FakeModelServer model({"ok"});
  service::LanguageModel lm({model.url(), "tiny-llama", ""});
  const auto any = [](const std::string&) { return true; };
  constexpr size_t max = service::LanguageModel::maxPayload;

  // Twenty turns of a sixth of the bound each: five fit beside the question; the oldest of those
  // is an answer, which goes too, so that the conversation starts with the user.
  service::LanguageModel::Messages messages = {{"system", "Answer briefly."}};
  for (int i = 10; i < 30; ++i)
    messages.emplace_back(i % 2 ? "assistant" : "user", std::to_string(i) + std::string(max / 6, 'x'));
  messages.emplace_back("user", "And now?");
  EXPECT_EQ(lm.chat(messages, any), "ok");
  ASSERT_EQ(model.requests().size(), 1u);
  const Json sent = model.requests()[0];
  EXPECT_LE(sent.dump().size(), max);
  std::vector<std::string> kept;
  for (const auto& m : sent["messages"])
    kept.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>().substr(0, 2));
  EXPECT_EQ(kept, (std::vector<std::string>{"system:An", "user:26", "assistant:27", "user:28", "assistant:29",
                                            "user:An"}));

  // A question that does not fit by itself is refused, and nothing is sent.
  try {
    lm.chat({{"system", "Answer briefly."}, {"user", std::string(max, 'x')}}, any);
    ADD_FAILURE() << "sent";
  } catch (const service::LanguageModel::Failure& e) {
    EXPECT_EQ(std::string(e.what()),
              "That is too long to send to the language model (at most 256 KB at a time).");
  }
  EXPECT_EQ(model.requests().size(), 1u);
}

struct UrlCase {
  std::string url;
  bool accepted;
  friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }
};

class LanguageModelUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(LanguageModelUrl, HttpsAnywherePlainHttpOnlyToThisComputerNeverANameOrPassword) {
  EXPECT_EQ(service::LanguageModel::acceptableUrl(GetParam().url), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LanguageModelUrl,
    ::testing::Values(
        // The usual addresses, with ports, trailing slashes and upper case.
        UrlCase{"https://models.example.com/v1", true}, UrlCase{"https://models.example.com:8443/v1/", true},
        UrlCase{"HTTPS://MODELS.EXAMPLE.COM/V1", true}, UrlCase{"https://[2001:db8::1]/v1", true},
        UrlCase{"http://127.0.0.1:8080/v1", true}, UrlCase{"http://127.0.0.1:8080/v1/", true},
        UrlCase{"http://127.3.2.1/v1", true}, UrlCase{"http://localhost:11434/v1", true},
        UrlCase{"HTTP://LOCALHOST:11434/V1", true}, UrlCase{"http://[::1]:8080/v1", true},
        UrlCase{"http://[0:0:0:0:0:0:0:1]/v1", true},
        // Other spellings of this computer that the connection really goes to.
        UrlCase{"http://127.1:8080/v1", true}, UrlCase{"http://2130706433/v1", true},
        UrlCase{"http://%6c%6fcalhost:8080/v1", true}, UrlCase{"http://localhost#@192.0.2.1/v1", true},
        // Something that looks like this computer before the "@" is a name and password.
        UrlCase{"http://localhost:1@192.0.2.1:9/v1", false}, UrlCase{"http://[::1]@192.0.2.1:9/v1", false},
        UrlCase{"http://127.0.0.1@192.0.2.1/v1", false}, UrlCase{"http://localhost\\@192.0.2.1/v1", false},
        UrlCase{"http://127.0.0.1%2f@192.0.2.1/v1", false}, UrlCase{"http://@127.0.0.1/v1", false},
        UrlCase{"http://anna:pw@127.0.0.1:8080/v1", false},
        UrlCase{"https://anna:pw@models.example.com/v1", false},
        // Other computers over plain http.
        UrlCase{"http://192.0.2.1:8080/v1", false}, UrlCase{"http://127.0.0.1.evil.example/v1", false},
        UrlCase{"http://localhost.evil/v1", false}, UrlCase{"http://evil.localhost/v1", false},
        UrlCase{"http://localhost./v1", false}, UrlCase{"http://%31%39%32.0.2.1/v1", false},
        UrlCase{"http://loc%2ealhost/v1", false}, UrlCase{"http://[::ffff:c000:201]/v1", false},
        UrlCase{"http://[::2]/v1", false}, UrlCase{"http://[::1%25eth0]/v1", false},
        UrlCase{"http://0.0.0.0:8080/v1", false},
        // No host, another scheme, or not a URL.
        UrlCase{"http:///v1", false}, UrlCase{"https:///v1", false}, UrlCase{"http://:8080/v1", false},
        UrlCase{"https://", false}, UrlCase{"http:/127.0.0.1/v1", false}, UrlCase{"127.0.0.1:8080/v1", false},
        UrlCase{"ftp://127.0.0.1/v1", false}, UrlCase{"file:///etc/passwd", false},
        UrlCase{"http://local host/v1", false}, UrlCase{"", false}));

// Answers every request with 502 and counts them: what a proxy from the environment would see.
class CountingProxy {
 public:
  CountingProxy() {
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = 502;
      return httplib::Server::HandlerResponse::Handled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = serveInBackground(server_);
  }
  ~CountingProxy() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(LanguageModelAddress, AQuestionGoesStraightToTheCheckedAddressNeverThroughAProxy) {
  FakeModelServer model({"hi"});
  CountingProxy proxy;
  ScopedEnv httpProxy("http_proxy", proxy.url());
  ScopedEnv noProxy("no_proxy", "");
  ScopedEnv noProxyUpper("NO_PROXY", "");
  // An upper-case scheme and a trailing slash still ask ".../v1/chat/completions".
  const std::string url = "HTTP" + model.url().substr(4) + "/";
  service::LanguageModel lm({url, "tiny-llama", "sk-secret"});
  std::string answer;
  EXPECT_NO_THROW(answer = lm.chat({{"user", "hello"}}, [](const std::string&) { return true; }));
  EXPECT_EQ(answer, "hi");
  EXPECT_EQ(proxy.requests, 0) << "the key went through a proxy in the clear";
  EXPECT_EQ(model.requests().size(), 1u);
}

TEST_F(LocalServiceTest, TheModelsAddressIsLoggedWithoutAnythingSecretAndRefusedWithANameOrPassword) {
  FakeModelServer model({"Fine."});
  // Given in code, past the configuration's own check.
  std::string withPassword = model.url();
  withPassword.insert(std::string("http://").size(), "anna:hunter2@");
  options.model = service::LanguageModel::Config{withPassword, "tiny-llama", "sk-secret"};
  start();
  signIn();
  EXPECT_NE(failure((*client)->handle("How are you?", {}, nullptr)).find("refused"), std::string::npos);
  EXPECT_TRUE(model.requests().empty());

  // A key in the query is sent to the model but not written down.
  options.model = service::LanguageModel::Config{model.url() + "?api-key=sk-in-query", "tiny-llama", ""};
  start();
  signIn();
  EXPECT_EQ(run((*client)->handle("How are you?", {}, nullptr)), (Done{Done::Kind::answer, "Fine."}));
  ASSERT_EQ(model.requests().size(), 1u);

  const auto lines = log();
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("anna:"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
  }
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) {
                           return l.find("with the language model tiny-llama at " + model.url()) !=
                                  std::string::npos;
                         }),
            lines.end());
}

}  // namespace
}  // namespace qv::test
