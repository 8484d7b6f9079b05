// Boost.Asio orders its handlers with atomic fences, which ThreadSanitizer cannot follow (g++
// warns about each); the locks Asio takes as well are what the sanitizer checks the code against.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "support/WebSocketTestServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qv::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// Runs an OpenSSL PEM writer against a memory buffer. The buffer owns the bytes `data` points to,
// so they are copied into the string before it is freed. `write` is a plain function pointer,
// which means that callers can pass only lambdas without captures.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

// Builds the certificate in memory with a fresh P-256 key and signs it with that same key. The
// OpenSSL objects are freed here, and the caller receives just the two PEM strings.
TestCertificate TestCertificate::make(const std::string& dnsName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("no key");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starts an hour in the past, so a small clock difference does not make the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  // Points into the certificate, so it is edited in place and must not be freed separately.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dnsName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Needs a name of its own because the loop below keeps a bare pointer into it.
  const std::string san = "DNS:" + dnsName;
  // The alternative name is what clients match the host against, and CA:TRUE lets the certificate
  // be trusted as its own authority.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, san.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // The certificate holds its own copy, so this one is released on each pass.
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields set above, so it has to come after all of them.
  X509_sign(cert, key, EVP_sha256());
  TestCertificate out;
  out.certificatePem =
      pemOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert);
  out.keyPem = pemOf(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

namespace {

// Drives one conversation over `Next`, either a bare TCP socket or a TLS stream on top of one. It
// only refers to that stream, which the session thread owns and which must outlive it. `open_` is
// true between a successful upgrade and the first failed read or the close, and the message calls
// do nothing outside that span.
template <class Next>
class ConnectionImpl final : public WebSocketTestServer::Connection {
 public:
  explicit ConnectionImpl(Next& next) : next_(next), ws_(next) {}

  // Has to succeed before the handler runs, since `target`, `header` and `accept` all use the
  // request stored here.
  bool readRequest() {
    beast::error_code ec;
    http::read(next_, buffer_, request_, ec);
    if (ec) return false;
    target_ = std::string(request_.target());
    return true;
  }

  const std::string& target() const override { return target_; }
  std::string header(std::string_view name) const override {
    auto it = request_.find(beast::string_view(name.data(), name.size()));
    return it == request_.end() ? std::string() : std::string(it->value());
  }

  // Leaves `open_` false, so later reads and writes, and the closing step after the handler, have
  // no effect.
  void refuse(int status, std::vector<std::pair<std::string, std::string>> headers,
              std::string body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    for (auto& [k, v] : headers) res.set(k, v);
    res.set(http::field::connection, "close");
    res.body() = std::move(body);
    // Works out the content length from the body, so it must follow the assignment of the body.
    res.prepare_payload();
    beast::error_code ec;
    http::write(next_, res, ec);
  }

  bool accept() override {
    beast::error_code ec;
    // Takes the request already read; the overload without it would wait for a second one from the
    // client.
    ws_.accept(request_, ec);
    open_ = !ec;
    return open_;
  }

  std::optional<WebSocket::Message> read() override {
    if (!open_) return std::nullopt;
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      // Only a proper closing handshake carries a code. A broken connection ends the conversation
      // too, but leaves `closeCode_` empty.
      if (ec == websocket::error::closed) closeCode_ = static_cast<int>(ws_.reason().code);
      open_ = false;
      return std::nullopt;
    }
    return WebSocket::Message{ws_.got_text() ? WebSocket::Kind::text : WebSocket::Kind::binary,
                              beast::buffers_to_string(buffer.data())};
  }

  bool write(const WebSocket::Message& message) override {
    if (!open_) return false;
    beast::error_code ec;
    // Sets the frame type for the write that follows, so it must come first.
    ws_.text(message.kind == WebSocket::Kind::text);
    ws_.write(net::buffer(message.data), ec);
    return !ec;
  }

  void close(int code) override {
    if (!open_) return;
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code)), ec);
    open_ = false;
  }

  std::optional<int> closeCode() const override { return closeCode_; }

  // After the handler: a connection it left open is closed politely.
  void finish() {
    if (open_) close(1000);
  }

 private:
  Next& next_;
  // Instantiated on a reference, so the WebSocket layer shares the caller's stream instead of
  // owning it.
  websocket::stream<Next&> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::string target_;
  bool open_ = false;
  std::optional<int> closeCode_;
};

}  // namespace

struct WebSocketTestServer::Impl {
  Handler handler;
  std::optional<ssl::context> tls;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  // Guards `sessions` and `openSockets`, which the accept thread, the session threads and the
  // destructor all touch.
  std::mutex mutex;
  std::vector<std::thread> sessions;
  std::set<int> openSockets;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // Checked before the error, because the destructor wakes this call by making it fail; going
      // on to the next accept would leave the thread running and the join waiting.
      if (stopping) return;
      if (ec) continue;
      ++accepted;
      std::lock_guard lock(mutex);
      // Recorded before the move below, after which `socket` no longer holds the descriptor.
      openSockets.insert(socket.native_handle());
      sessions.emplace_back([this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
    }
  }

  void serve(tcp::socket socket) {
    // Kept as a number, since the TLS branch moves the socket away and `forget` still needs it
    // afterwards.
    const int fd = socket.native_handle();
    // Forgotten while still open, so the destructor never shuts down a number reused meanwhile.
    auto forget = [&] {
      std::lock_guard lock(mutex);
      openSockets.erase(fd);
    };
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      // A failed handshake skips the handler but still reaches `forget`.
      if (!ec) converse(stream);
      forget();
    } else {
      converse(socket);
      forget();
    }
  }

  template <class Next>
  void converse(Next& next) {
    ConnectionImpl<Next> connection(next);
    if (!connection.readRequest()) return;
    handler(connection);
    connection.finish();
  }
};

WebSocketTestServer::WebSocketTestServer(Handler handler, std::optional<TestCertificate> certificate)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (certificate) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(certificate->certificatePem));
    impl_->tls->use_private_key(net::buffer(certificate->keyPem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free one, so servers in parallel tests do not collide; `port`
  // reads back the choice.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Started last: the session threads read the handler and the TLS context without a lock, so both
  // must be final by now. The socket already listens, so a client may connect as soon as the
  // constructor returns.
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

// The order matters. The flag is set before the listening socket is shut down, so the accept loop
// sees it on waking. Once that thread is joined no new session can appear, and the sets of sockets
// and threads are complete when the remaining connections are broken.
WebSocketTestServer::~WebSocketTestServer() {
  impl_->stopping = true;
  // Shutting a socket down wakes a thread blocked on it, which closing from here would not do safely.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptThread.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->openSockets) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins happen without the lock; a session takes the same lock in
    // `forget` before it ends, and joining while holding it would deadlock.
    sessions = std::move(impl_->sessions);
  }
  for (auto& t : sessions) t.join();
}

uint16_t WebSocketTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WebSocketTestServer::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(path);
}

// Counted before any TLS handshake or request, so connections that fail at those steps are
// included.
int WebSocketTestServer::connections() const { return impl_->accepted; }

}  // namespace qv::test
