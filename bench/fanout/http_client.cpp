#include "http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace fanout {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

common::Result<HttpReply> HttpRequest(std::uint16_t port, const std::string& method,
                                      const std::string& target, const std::string& body) {
  try {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::connection, "close");
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    return HttpReply{parser.get().result_int(), parser.get().body()};
  } catch (const boost::system::system_error& error) {
    return common::Fail(method + " " + target + ": " + error.code().message());
  }
}

}  // namespace fanout
