// The fields of the service's answers to sign-in, the sign-in code, the voice token and the
// transcription are read from whatever comes back: any status and body must end in the answer's
// value or a sentence for the user, and only a usable token may sign in.
//
// The first byte chooses the request, the next two the status (0-599), the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/fake/FakeAccount.h"
#include "support/Json.h"
#include "support/Text.h"

namespace {

// The failure's sentence; aborts on anything that is not one.
void expectSentence(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const qv::UserError& e) {
    if (e.description().empty()) std::abort();
  } catch (...) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int request = data[0] % 4;
  const int status = ((data[1] << 8) | data[2]) % 600;
  const std::string body(reinterpret_cast<const char*>(data + 3), size - 3);

  qv::VirtualLoop loop;
  qv::ScopedMainLoop scope{loop};
  // Sign-in requests start signed out, the voice requests signed in.
  const bool signedIn = request >= 2;
  qv::FakeAccount fake(
      [status, &body](const qv::HttpRequest&) {
        qv::HttpResponse response;
        response.status = status;
        response.body = body;
        return response;
      },
      signedIn);

  switch (request) {
    case 0:
    case 1: {
      std::shared_ptr<qv::TaskOutcome<bool>> out;
      if (request == 0) {
        auto signIn = qv::runToEnd(loop, fake->signIn("anna@example.com", "secret"));
        out = std::make_shared<qv::TaskOutcome<bool>>();
        out->error = signIn->error;
        if (signIn->value) {
          const bool needsCode = signIn->value->kind == qv::QuorvaneAccount::SignIn::Kind::needsCode;
          // Asking for a code saves nothing.
          if (needsCode && (fake->signedIn.get() || fake.secrets->stored(qv::QuorvaneAccount::tokenKey)))
            std::abort();
          out->value = !needsCode;
        }
      } else {
        auto code = qv::runToEnd(loop, fake->signInCode("anna@example.com", "123456", "ticket"));
        out = std::make_shared<qv::TaskOutcome<bool>>();
        out->error = code->error;
        if (!code->error) out->value = true;
      }
      const auto stored = fake.secrets->stored(qv::QuorvaneAccount::tokenKey);
      if (out->error) {
        expectSentence(out->error);
        if (fake->signedIn.get() || stored) std::abort();
      } else if (*out->value) {
        // Signed in with the answer's own token.
        const qv::Json answer = qv::Json::parse(body, nullptr, false);
        if (!fake->signedIn.get() || !stored || stored->empty() || !answer.is_object() ||
            answer.value("token", std::string()) != *stored)
          std::abort();
      }
      break;
    }
    case 2: {
      auto out = qv::runToEnd(loop, fake->voiceToken());
      if (out->error) {
        expectSentence(out->error);
      } else if (out->value->empty()) {
        std::abort();
      }
      break;
    }
    default: {
      auto out = qv::runToEnd(loop, fake->transcribe("RIFF", "en", {"Quorvane"}));
      if (out->error) {
        expectSentence(out->error);
      } else if (qv::text::trimmed(*out->value) != *out->value || !qv::text::isValidUtf8(*out->value)) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
