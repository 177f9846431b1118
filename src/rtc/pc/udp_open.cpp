#include "rtc/pc/udp_open.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace rtc::pc {

void OpenUdpSocket(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp& protocol,
                   boost::system::error_code& ec) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace rtc::pc
