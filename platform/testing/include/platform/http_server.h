// A loopback HTTP server for tests: binds 127.0.0.1 on a free port, serves from its own thread
// and stops (bounded) when destroyed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace platform::testing {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bounded wait until the listening thread runs.
    for (int i = 0; i < 2000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackHttpServer() {
    server_.stop();
    if (thread_.joinable())
      thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Routes are added before the first request they answer.
  httplib::Server& server() { return server_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace platform::testing
