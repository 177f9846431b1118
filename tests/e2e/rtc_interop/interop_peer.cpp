// One peer connection with a VP8 and an Opus track, driven over stdin/stdout by a viewer script:
//   out: "VIDEO_PORT <n>", "AUDIO_PORT <n>", the offer's lines, "END"
//   in:  the answer's lines, "END"
// or, with --answer, as a WHEP endpoint answers a player:
//   out: "VIDEO_PORT <n>", "AUDIO_PORT <n>"
//   in:  the offer's lines, "END"
//   out: the answer's lines, "END"
// then in both modes:
//   out: "ICE <state>" for every change, "RTCP <outcome>" once keys exist, "SENT <video> <audio>" at exit
// RTP that arrives on the two loopback ports (from ffmpeg) is written to the tracks.
// Exits when stdin closes.
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "rtc/media/default_interceptors.hpp"
#include "rtc/pc/event_loop.hpp"
#include "rtc/pc/peer_connection.hpp"
#include "rtc/rtcp/compound.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace {

using boost::asio::ip::udp;

std::mutex outMu;
void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

struct Ingest {
  explicit Ingest(boost::asio::io_context& io)
      : socket(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
  udp::socket socket;
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> stop{false};

  // An empty datagram wakes the blocked reader, which then sees `stop`.
  void Stop(boost::asio::io_context& io) {
    stop = true;
    udp::socket waker(io, udp::v4());
    boost::system::error_code ignored;
    waker.send_to(boost::asio::buffer(&stop, 0), socket.local_endpoint(), 0, ignored);
  }
};

void Pump(Ingest& ingest, rtc::media::LocalRtpTrack& track) {
  std::array<std::uint8_t, 2048> buffer;
  for (;;) {
    boost::system::error_code error;
    const std::size_t size = ingest.socket.receive(boost::asio::buffer(buffer), 0, error);
    if (error || ingest.stop) return;
    rtc::rtp::RtpPacket packet;
    if (!rtc::rtp::ParseRtp(std::span(buffer.data(), size), packet)) continue;
    if (track.WriteRtp(packet)) ++ingest.written;
  }
}

std::string ReadUntilEnd() {
  std::string text;
  for (std::string line; std::getline(std::cin, line) && line != "END";) text += line + "\r\n";
  return text;
}

// Offers, waits for gathering, prints the offer and applies the answer read back.
common::Status Offer(rtc::pc::PeerConnection& pc) {
  auto offer = pc.CreateOffer();
  if (!offer) return common::Fail(offer.error());
  if (auto applied = pc.SetLocalDescription(*offer); !applied) return applied;
  pc.GatheringComplete()->Wait();
  Say(pc.LocalDescription()->sdp + "END");
  return pc.SetRemoteDescription({rtc::pc::SdpType::kAnswer, ReadUntilEnd()});
}

// Applies the offer read, answers, waits for gathering and prints the complete answer.
common::Status Answer(rtc::pc::PeerConnection& pc) {
  if (auto applied = pc.SetRemoteDescription({rtc::pc::SdpType::kOffer, ReadUntilEnd()}); !applied)
    return applied;
  auto answer = pc.CreateAnswer();
  if (!answer) return common::Fail(answer.error());
  if (auto applied = pc.SetLocalDescription(*answer); !applied) return applied;
  pc.GatheringComplete()->Wait();
  Say(pc.LocalDescription()->sdp + "END");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const bool answering = argc > 1 && std::string_view(argv[1]) == "--answer";
  auto loop = std::make_shared<rtc::pc::EventLoop>(2);
  rtc::media::CodecRegistry codecs;
  const rtc::media::RtpCodecCapability vp8{"video/VP8", 90000, 0, "", {}};
  const rtc::media::RtpCodecCapability opus{"audio/opus", 48000, 2, "", {}};
  if (!codecs.RegisterCodec(rtc::media::MediaKind::kVideo, vp8, 96) ||
      !codecs.RegisterCodec(rtc::media::MediaKind::kAudio, opus, 111)) {
    return 2;
  }
  rtc::media::InterceptorRegistry interceptors;
  if (!rtc::media::RegisterDefaultInterceptors(codecs, interceptors)) return 2;
  rtc::pc::Stack stack(loop, codecs, interceptors, rtc::pc::StackOptions{{"127.0.0.1"}});
  auto pc = stack.NewPeerConnection({});
  if (!pc) {
    Say("ERROR " + pc.error().Text());
    return 1;
  }
  auto video = *rtc::media::LocalRtpTrack::Create(vp8, "video", "interop-stream");
  auto audio = *rtc::media::LocalRtpTrack::Create(opus, "audio", "interop-stream");
  if (!(*pc)->AddTrack(video) || !(*pc)->AddTrack(audio)) return 1;
  std::atomic<bool> connected{false};
  (*pc)->OnIceConnectionStateChange([&connected](rtc::pc::IceConnectionState state) {
    if (state == rtc::pc::IceConnectionState::kConnected) connected = true;
    Say(std::string("ICE ") + std::string(rtc::pc::ToString(state)));
  });

  boost::asio::io_context io;
  Ingest videoIngest(io);
  Ingest audioIngest(io);
  Say("VIDEO_PORT " + std::to_string(videoIngest.socket.local_endpoint().port()));
  Say("AUDIO_PORT " + std::to_string(audioIngest.socket.local_endpoint().port()));

  if (auto negotiated = answering ? Answer(**pc) : Offer(**pc); !negotiated) {
    Say("ERROR " + negotiated.error().Text());
    return 1;
  }

  std::thread videoThread([&] { Pump(videoIngest, *video); });
  std::thread audioThread([&] { Pump(audioIngest, *audio); });
  // A receiver report with no blocks (RFC 3550 section 6.4.2), written once the keys exist.
  std::thread rtcpThread([&] {
    const std::array<std::uint8_t, 8> emptyReceiverReport{0x80, 201, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 200; ++i) {
      auto written = (*pc)->WriteRtcp(emptyReceiverReport);
      if (written) {
        Say("RTCP <nil>");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Say("RTCP never written");
  });

  for (std::string line; std::getline(std::cin, line);) {
  }
  rtcpThread.join();
  (void)(*pc)->Close();
  videoIngest.Stop(io);
  audioIngest.Stop(io);
  videoThread.join();
  audioThread.join();
  Say("SENT " + std::to_string(videoIngest.written.load()) + " " +
      std::to_string(audioIngest.written.load()));
  return 0;
}
