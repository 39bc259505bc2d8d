#pragma once
// The server's shared state, reached by its sessions (private to the folder).
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "http/http.h"
#include "http/session.h"
#include "http/worker_pool.h"

namespace nodeharbor {

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpHandler handler;
  HttpServerOptions options;
  boost::asio::io_context io;
  // Keeps the loop running while a handler works on a worker thread and no
  // socket operation is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  WorkerPool workers;
  std::mutex m;
  std::condition_variable cv;
  std::set<std::shared_ptr<Session>> sessions;
  int busy = 0;  // requests being handled or written
  std::atomic<bool> stopping{false};

  void accept();
  void closeIdle();
};

}  // namespace nodeharbor
