/*
 * Runs each HTTP request as a libcurl transfer on its own detached thread and hands the outcome to
 * coroutines. The coroutine and the worker share one Transfer: the waiter is registered first,
 * then the worker starts, and curl's callbacks fill in the head, body or lines under the mutex.
 * `send` waits for the whole answer, while `open` returns at the head and leaves a reader to take
 * lines as they come. Cancelling sets a flag and wakes the worker, which does the curl cleanup
 * itself and then tells whoever is still waiting.
 */
#include "platform/linux/CurlTransport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/UserSockets.h"
#include "support/Log.h"

namespace qv {

namespace {

std::string trimmedAscii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// One transfer, shared by its worker thread and the main thread's waiters.
struct Transfer {
  Transfer(HttpRequest r, bool lines, std::string trust)
      : request(std::move(r)), streaming(lines), extraTrustPem(std::move(trust)) {}

  const HttpRequest request;
  const bool streaming;
  const std::string extraTrustPem;
  std::atomic<bool> abort{false};
  // The address was this computer's, and what answered there was another user's.
  std::atomic<bool> foreignPeer{false};
  curl_socket_t socket = CURL_SOCKET_BAD;  // the last one opened, for the check of a local peer

  std::mutex mutex;
  CURLM* multi = nullptr;  // while the worker runs, so `cancel` can wake it
  HttpResponse head;       // status and headers; the body too when not streaming
  bool headDone = false;
  bool ended = false;
  std::optional<HttpError> error;
  bool tooLarge = false;
  // Body bytes of the whole answer, counted for streams too, even when their lines have long been
  // taken.
  size_t received = 0;
  LineSplitter splitter;
  std::deque<std::string> lines;
  std::optional<Resolver<bool>> headWaiter;
  std::optional<Resolver<bool>> lineWaiter;
  std::optional<Resolver<HttpResponse>> doneWaiter;

  // Any thread.
  void cancel() {
    // Set before looking at `multi`: if the worker has not published its handle yet, there is
    // nothing to wake, but it sees the flag before its first round.
    abort = true;
    std::lock_guard lock(mutex);
    if (multi) curl_multi_wakeup(multi);
  }

  // Worker thread, with `mutex` held: wakes whoever waits for what just changed.
  void wakeHeadWaiter() {
    if (!headWaiter) return;
    auto r = std::move(*headWaiter);
    headWaiter.reset();
    if (headDone) {
      r.resolve(true);
    } else {
      r.reject(std::make_exception_ptr(error.value_or(HttpError(HttpError::Kind::connection, "no answer"))));
    }
  }
  void wakeLineWaiter() {
    if (!lineWaiter) return;
    auto r = std::move(*lineWaiter);
    lineWaiter.reset();
    r.resolve(true);
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::lock_guard lock(t->mutex);
  if (CurlTransport::headerLine(std::string_view(data, n), t->head) && !t->headDone) {
    t->headDone = true;
    t->wakeHeadWaiter();
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Taking fewer bytes than were offered makes curl end the transfer with a write error; `run`
  // then reads the real reason from the flags.
  if (t->abort) return 0;
  std::lock_guard lock(t->mutex);
  // Counted before anything is stored, so exactly `maxBody` bytes still pass and the chunk that
  // goes beyond is dropped whole.
  t->received += n;
  if (t->received > CurlTransport::maxBody) {
    t->tooLarge = true;
    return 0;
  }
  if (!t->streaming) {
    t->head.body.append(data, n);
    return n;
  }
  std::vector<std::string> complete;
  // An exception must not travel through curl's C code, so the splitter's refusal becomes a flag
  // and a short return.
  try {
    t->splitter.push(std::string_view(data, n), complete);
  } catch (const HttpError&) {
    t->tooLarge = true;
    return 0;
  }
  if (!complete.empty()) {
    for (auto& l : complete) t->lines.push_back(std::move(l));
    // One wake-up per chunk is enough: if a chunk ends three lines, all three are queued, and
    // later calls of `next` find theirs waiting.
    t->wakeLineWaiter();
  }
  return n;
}

// Adds the extra authorities to the store OpenSSL checks the server's chain against, beside the
// system's own.
CURLcode addTrust(CURL*, void* sslContext, void* user) {
  const auto* t = static_cast<const Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  BIO* bio = BIO_new_mem_buf(t->extraTrustPem.data(), static_cast<int>(t->extraTrustPem.size()));
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  // The end of the PEM text reads as an error; nothing else is to be reported.
  ERR_clear_error();
  BIO_free(bio);
  return CURLE_OK;
}

// What answers on this computer (the Unix socket of a "http+unix" address, loopback TCP) must be
// this user's: another user may hold the port or have left a socket. Checked once connected,
// before a byte of the request goes out.
int rememberSocket(void* data, curl_socket_t fd, curlsocktype) {
  static_cast<Transfer*>(data)->socket = fd;
  return CURL_SOCKOPT_OK;
}

int checkPeer(void* data, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(data);
  // An unknown socket counts as someone else's, so the request is held back when in doubt.
  if (t->socket == CURL_SOCKET_BAD || !usersockets::peerIsMe(t->socket)) {
    t->foreignPeer = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Plain http only to this computer; everything else must be https. `local` tells whether the URL
// is plain http on this computer.
std::optional<std::string> refusal(const std::string& url, bool* local = nullptr) {
  CURLU* u = curl_url();
  std::optional<std::string> why;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    why = "not a usable URL";
  } else if (std::string_view(scheme) == "http") {
    std::string_view h(host);
    if (h != "127.0.0.1" && h != "localhost") why = "plain http is used only on this computer";
    if (!why && local) *local = true;
  } else if (std::string_view(scheme) != "https") {
    why = "only http and https are used";
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return why;
}

HttpError::Kind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    default:
      return HttpError::Kind::connection;
  }
}

// The worker's whole life: check the address, set up curl, drive the transfer, clean up, then tell
// the waiters. A refused address or a failed transfer is only noted in `failure`, so control still
// reaches the end, where it is published. The pointer is taken by value and keeps the Transfer
// alive for curl's callbacks.
void run(std::shared_ptr<Transfer> t) {
  const HttpRequest& req = t->request;
  std::optional<HttpError> failure;
  // A "http+unix" address is asked over its socket.
  const auto viaSocket = usersockets::splitUnixUrl(req.url);
  const std::string url = viaSocket ? viaSocket->url : req.url;
  bool local = false;
  if (auto why = refusal(url, &local)) failure = HttpError(HttpError::Kind::connection, *why);

  CURL* easy = failure ? nullptr : curl_easy_init();
  curl_slist* headers = nullptr;
  CURLM* multi = nullptr;
  CURLcode result = CURLE_OK;
  if (!failure && !easy) failure = HttpError(HttpError::Kind::connection, "curl could not start");
  if (easy) {
    for (const auto& h : req.headers) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    // Only the request's own headers go out: drop the ones curl would add.
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    // Curl would otherwise label a posted body as a web form.
    if (!req.header("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
    std::string secret;
    if (local) {
      curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, rememberSocket);
      curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, t.get());
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, checkPeer);
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());
      if (viaSocket) {
        curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, viaSocket->socket.c_str());
      } else if (!req.header(std::string(usersockets::secretHeader))) {
        // The local service asks TCP clients for its user's secret; the check above keeps it from
        // any other user's server.
        secret = usersockets::readSecret(usersockets::serviceSecretFile());
        if (!secret.empty())
          headers =
              curl_slist_append(headers, (std::string(usersockets::secretHeader) + ": " + secret).c_str());
      }
    }

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects come back as ordinary answers, since the new address would not have passed
    // `refusal`.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!t->extraTrustPem.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addTrust);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t.get());
    }
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Seconds are rounded up to whole milliseconds: 0.0004 gives 1, and 1.2345 gives 1235. Zero
    // means no limit to curl, so the next line raises it to 1; a negative, infinite or NaN timeout
    // ends up there as well.
    long ms = std::isfinite(req.timeout) && req.timeout > 0 ? std::lround(std::ceil(req.timeout * 1000)) : 0;
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
    if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      // This replaces only the method's word; the POST option below still sends the body, say for
      // a PUT.
      if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // Curl keeps the pointer without copying, so the body must stay put until the handle is
      // cleaned up. The size is given apart, so zero bytes inside the body do not cut it short.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

    multi = curl_multi_init();
    curl_multi_add_handle(multi, easy);
    {
      std::lock_guard lock(t->mutex);
      t->multi = multi;
    }
    int running = 1;
    while (running && !t->abort) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (!running || t->abort) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Stands if the loop was left with no finished-transfer message, so an interrupted transfer
    // cannot read as a success.
    result = CURLE_ABORTED_BY_CALLBACK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    {
      std::lock_guard lock(t->mutex);
      // Withdrawn before the cleanup below, or `cancel` on another thread could wake a freed
      // handle.
      t->multi = nullptr;
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    // Freed after the easy handle, which uses the list without a copy.
    curl_slist_free_all(headers);

    // Our own reasons are tested before curl's code, which would not tell them from other
    // failures.
    if (t->abort) {
      failure = HttpError(HttpError::Kind::cancelled, "cancelled");
    } else if (t->tooLarge) {
      failure = HttpError(HttpError::Kind::tooLarge, "the answer is too large");
    } else if (t->foreignPeer) {
      warningLog("the server at " + url + " belongs to another user of this computer: nothing was sent");
      failure =
          HttpError(HttpError::Kind::connection, "the server there belongs to another user of this computer");
    } else if (result != CURLE_OK) {
      failure = HttpError(kindOf(result), std::string("the transfer failed: ") + curl_easy_strerror(result));
    }
  }

  std::lock_guard lock(t->mutex);
  t->ended = true;
  if (failure) {
    // Lines already queued stay, and `next` hands them out before it throws this, unless the
    // transfer was cancelled.
    t->error = failure;
  } else {
    if (auto last = t->splitter.finish()) t->lines.push_back(std::move(*last));
    // An answer without a body still has a head.
    if (t->head.status >= 200) t->headDone = true;
  }
  t->wakeHeadWaiter();
  t->wakeLineWaiter();
  if (t->doneWaiter) {
    auto r = std::move(*t->doneWaiter);
    t->doneWaiter.reset();
    if (t->error) {
      r.reject(std::make_exception_ptr(*t->error));
    } else {
      r.resolve(t->head);
    }
  }
}

// Nobody joins the thread; its copy of the pointer keeps the Transfer alive even if the waiting
// side has gone.
void start(const std::shared_ptr<Transfer>& t) { std::thread(run, t).detach(); }

class CurlLineReader final : public HttpLineReader {
 public:
  explicit CurlLineReader(std::shared_ptr<Transfer> t) : t_(std::move(t)) {
    // A copy taken under the lock, because the worker may still add trailers to the shared head
    // while callers hold a reference to this one.
    std::lock_guard lock(t_->mutex);
    head_.status = t_->head.status;
    head_.headers = t_->head.headers;
  }
  // Dropping the reader early stops the download instead of letting it run on unread.
  ~CurlLineReader() override { t_->cancel(); }

  const HttpResponse& head() const override { return head_; }

  Task<std::optional<std::string>> next() override {
    std::shared_ptr<Transfer> t = t_;
    std::weak_ptr<Transfer> weak = t;
    auto wait = awaitCallback<bool>(
        [t](Resolver<bool> r) {
          std::lock_guard lock(t->mutex);
          // Checked under the same lock the worker takes to queue lines, so a line cannot slip in
          // between the check and the registration. There is room for one waiter: a second call
          // made before the first has finished would replace it.
          if (!t->lines.empty() || t->ended) {
            r.resolve(true);
          } else {
            t->lineWaiter = r;
          }
        },
        [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
    co_await wait;
    // A cancel also discards lines that are still queued.
    if (t->abort) throw HttpError(HttpError::Kind::cancelled, "cancelled");
    std::lock_guard lock(t->mutex);
    if (!t->lines.empty()) {
      std::string line = std::move(t->lines.front());
      t->lines.pop_front();
      co_return line;
    }
    // Reached once the queue is empty, so an answer that broke off yields its complete lines
    // first. With neither a line nor an error the stream is over, and further calls give the same
    // result.
    if (t->error) throw *t->error;
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Transfer> t_;
  HttpResponse head_;
};

}  // namespace

// Takes one raw header line and answers true only at the blank line that ends a final head.
// "HTTP/1.1 204 No Content" sets the status to 204, while "HTTP/1.1 2040" sets it to 0 because a
// fourth digit follows.
bool CurlTransport::headerLine(std::string_view line, HttpResponse& head) {
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a 100 Continue, say): forget the last one's headers.
    head.headers.clear();
    // The status is the three digits after the version, standing alone and not starting with 0;
    // anything else reads as no status.
    const size_t space = line.find(' ');
    const std::string_view code =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
    const std::string_view after =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    const bool digits = code.size() == 3 && code[0] != '0' &&
                        std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                        (after.size() == 3 || after[3] == ' ' || after[3] == '\r' || after[3] == '\n');
    head.status = digits ? (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0') : 0;
    return false;
  }
  std::string text = trimmedAscii(line);
  // After a 100 the blank line gives false, so the waiter stays until the real answer's head; a
  // status of 0 is treated likewise.
  if (text.empty()) return head.status >= 200;
  // Split at the first colon only: "Date: 10:20:30" gives "Date" and "10:20:30". A line with
  // nothing before the colon is dropped.
  size_t colon = text.find(':');
  if (colon != std::string::npos && colon > 0)
    head.headers.push_back(
        HttpHeader{trimmedAscii(text.substr(0, colon)), trimmedAscii(text.substr(colon + 1))});
  return false;
}

CurlTransport::CurlTransport() : CurlTransport(Options{}) {}

CurlTransport::CurlTransport(Options options) : options_(std::move(options)) {
  static std::once_flag once;
  // Curl's global setup has to come before the first handle and run once, however many transports
  // are made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Task<HttpResponse> CurlTransport::send(HttpRequest request) {
  auto t = std::make_shared<Transfer>(std::move(request), false, options_.extraTrustPem);
  std::weak_ptr<Transfer> weak = t;
  auto wait = awaitCallback<HttpResponse>(
      [t](Resolver<HttpResponse> r) {
        {
          std::lock_guard lock(t->mutex);
          // Registered before the worker starts, so a transfer that fails at once still finds its
          // waiter.
          t->doneWaiter = r;
        }
        start(t);
      },
      [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
  HttpResponse response = co_await wait;
  co_return response;
}

// Waits for the head only: the worker goes on receiving while the caller reads. An error before
// the head is thrown here, a later one by the reader's `next`.
Task<std::unique_ptr<HttpLineReader>> CurlTransport::open(HttpRequest request) {
  auto t = std::make_shared<Transfer>(std::move(request), true, options_.extraTrustPem);
  std::weak_ptr<Transfer> weak = t;
  auto wait = awaitCallback<bool>(
      [t](Resolver<bool> r) {
        {
          std::lock_guard lock(t->mutex);
          t->headWaiter = r;
        }
        start(t);
      },
      [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
  co_await wait;
  // A cancel that arrives together with the head still wins, and no reader is made.
  if (t->abort) throw HttpError(HttpError::Kind::cancelled, "cancelled");
  std::unique_ptr<HttpLineReader> reader = std::make_unique<CurlLineReader>(t);
  co_return reader;
}

}  // namespace qv
