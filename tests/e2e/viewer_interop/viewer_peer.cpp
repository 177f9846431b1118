// One viewer driven over stdin/stdout by an offering script:
//   in:  the offer's lines, "END"
//   out: the answer's lines, "END"
//   out: "STATS <ice> <dtls> <rtp by payload type as pt:packets:missing,...> <decrypt failures> <rtcp>"
//        every 100 ms, and once more when stdin closes, then exits.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "rtc/pc/event_loop.hpp"
#include "rtc/viewer/viewer.hpp"

namespace {

std::string StatsLine(const rtc::viewer::ViewerStats& stats) {
  std::string streams;
  for (const auto& s : stats.streams) {
    if (!streams.empty()) streams += ",";
    streams +=
        std::to_string(s.payloadType) + ":" + std::to_string(s.packets) + ":" + std::to_string(s.Missing());
  }
  if (streams.empty()) streams = "-";
  return "STATS " + std::string(rtc::ice::IceConnectionStateText(stats.iceState)) + " " +
         std::to_string(static_cast<int>(stats.dtlsState)) + " " + streams + " " +
         std::to_string(stats.decryptFailures) + " " + std::to_string(stats.rtcpPackets);
}

}  // namespace

int main() {
  std::string offer;
  for (std::string line; std::getline(std::cin, line) && line != "END";) offer += line + "\r\n";
  rtc::pc::EventLoop loop(2);
  auto viewer = rtc::viewer::Viewer::Create(loop.Context(), boost::asio::ip::make_address("127.0.0.1"));
  if (!viewer) {
    std::cout << "ERROR " << viewer.error().Text() << std::endl;
    return 1;
  }
  auto answer = (*viewer)->AnswerOffer(offer);
  if (!answer) {
    std::cout << "ERROR " << answer.error().Text() << std::endl;
    return 1;
  }
  std::cout << *answer << "END" << std::endl;

  // Stdin closing is the signal to stop; read it on its own thread.
  std::atomic<bool> done{false};
  std::thread reader([&done] {
    for (std::string line; std::getline(std::cin, line);) {
    }
    done = true;
  });
  while (!done) {
    std::cout << StatsLine((*viewer)->Stats()) << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  reader.join();
  const auto last = (*viewer)->Stats();
  std::cout << StatsLine(last) << std::endl;
  if (!last.failure.empty()) std::cout << "FAILURE " << last.failure << std::endl;
  (*viewer)->Close();
  return 0;
}
