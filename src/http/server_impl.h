#pragma once
// The server's shared state, reached by its sessions (private to the folder).
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/session.h"
#include "http/worker_pool.h"
#include "util/mutex.h"

namespace nodeharbor {

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(HttpServerOptions o, std::shared_ptr<boost::asio::io_context> context =
                                         std::make_shared<boost::asio::io_context>());

  HttpService service;
  HttpServerOptions options;
  size_t maxConnections = 0;
  std::shared_ptr<boost::asio::io_context> ioOwner;
  boost::asio::io_context& io;
  // Keeps the loop running while a handler works on a worker thread and no
  // socket operation is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  boost::asio::ip::tcp::acceptor acceptor{io};
  // Set when the server speaks TLS.
  std::unique_ptr<boost::asio::ssl::context> tls;
  std::thread thread;
  WorkerPool workers;
  Mutex m;
  CondVar cv;
  struct Entry {
    std::shared_ptr<Session> session;
    boost::asio::ip::address peer;
    // Taken to give way: closing, and no longer counted as open.
    bool leaving = false;
  };
  // Open connections by the order they were accepted.
  std::map<std::uint64_t, Entry> sessions GUARDED_BY(m);
  // Entries not leaving, in all and by peer address.
  size_t open GUARDED_BY(m) = 0;
  std::map<boost::asio::ip::address, size_t> perAddress GUARDED_BY(m);
  std::uint64_t accepted GUARDED_BY(m) = 0;
  int busy GUARDED_BY(m) = 0;  // requests being handled or written
  // Set as the loop is told to stop: an answer finished later is dropped,
  // since a stopped loop would hold it, and through it the server, forever.
  bool loopEnded GUARDED_BY(m) = false;
  std::atomic<bool> stopping{false};
  // Ticks handed to sessions as they become candidates to give way, so the
  // one waiting the longest can be found.
  std::atomic<std::uint64_t> candidateClock{0};
  std::chrono::milliseconds acceptDelay{0};  // backoff after accept errors

  void accept();
  void onAcceptError(const boost::system::error_code& ec);
  // Takes the candidate to give way (of peer alone when given): those past
  // the grace before those within it, then the one that has sent the fewest
  // bytes since it became a candidate, then the one waiting the longest; no
  // longer counted as open. Null when there is none.
  std::shared_ptr<Session> takeCandidate(const boost::asio::ip::address* peer) REQUIRES(m);
  // Makes room for a connection from peer; false when it is to be turned
  // away. Connections taken for it are added to leaving.
  bool makeRoom(const boost::asio::ip::address& peer, std::vector<std::shared_ptr<Session>>& leaving)
      REQUIRES(m);
  // Counts an entry out of the open ones (taken to give way, or closed).
  void forget(Entry& e) REQUIRES(m);
  // Closes one candidate (out of descriptors); false when there is none.
  bool evictOne() EXCLUDES(m);
  void closeIdle() EXCLUDES(m);
  void addBusy(int delta) EXCLUDES(m);
  void remove(std::uint64_t id) EXCLUDES(m);
  void log(const std::string& message) const;
};

}  // namespace nodeharbor
