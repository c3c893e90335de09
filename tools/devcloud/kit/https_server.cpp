#include "kit/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace halvern::devkit {

namespace {
constexpr size_t kWorkers = 32;
constexpr int kBacklog = 128;

// cpp-httplib listens with a backlog of 5, which a burst of clients on a loaded machine overflows
// (connections then fail at random). listen() again on the bound socket raises it.
void raiseBacklog(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t addrLen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0 || addr.sin_family != AF_INET)
      continue;
    if (ntohs(addr.sin_port) == port) listen(fd, kBacklog);
  }
}
}  // namespace

HttpsServer::HttpsServer(const LocalCA::Issued& cert)
    : server_(std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str())) {
  if (!server_->is_valid())
    throw std::runtime_error("HTTPS server: unusable certificate " + cert.cert.string());
  // Idle keep-alive connections hold a worker each, so leave room for many clients at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Set on the listener, accepted connections inherit it. Without it a keep-alive client waits
  // for its own delayed ACK (about 40 ms) before the second write of an answer leaves.
  server_->set_tcp_nodelay(true);
  // Counted before routing, so the count is up to date once the client has its answer.
  server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    ++requests_;
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Start(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("HTTPS server: cannot bind a loopback port");
  raiseBacklog(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the listener runs, so wait for that before handing the server out.
  for (int i = 0; i < 1000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!server_->is_running()) throw std::runtime_error("HTTPS server did not start");
}

void HttpsServer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace halvern::devkit
