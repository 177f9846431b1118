#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace rtc::pc {

// Opens `socket` close-on-exec from its first instant, so no child process started at the same
// moment inherits it (Asio's own open leaves the descriptor inheritable).
void OpenUdpSocket(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp& protocol,
                   boost::system::error_code& ec);

}  // namespace rtc::pc
