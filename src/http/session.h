#pragma once
// One HTTP connection of the server (private to the folder), organised as
// Beast's advanced server: read a request, hand it to a worker, write the
// answer, read the next.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

#include "http/http.h"

namespace nodeharbor {

// Every operation runs on the connection's strand; the server holds each
// session in its set until it finishes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<HttpServer::Impl> server);

  void start() { doRead(true); }
  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  // Closes the connection unless a request is being handled or answered.
  void closeIfIdle();
  void closeNow();

 private:
  // The first request of a connection gets the header allowance, later ones
  // the idle allowance.
  void doRead(bool first);
  void onReadHeader(boost::beast::error_code ec, std::size_t);
  void onRead(boost::beast::error_code ec, std::size_t);
  void badRequest();
  void doWrite(HttpResponse&& res, bool head);
  void onWrite(boost::beast::error_code ec);
  // Logs unexpected errors, closes and leaves the server's set.
  void finish(boost::beast::error_code ec);
  void setBusy();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<HttpServer::Impl> server_;
  bool keepAlive_ = true;
  bool busy_ = false;
};

}  // namespace nodeharbor
