#pragma once

// A real connection on loopback with the service's codecs, tracks and default interceptors, plus
// answers made by the SDP answer writer as a receive-only viewer would send them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rtc/dtls/certificate.hpp"
#include "rtc/media/default_interceptors.hpp"
#include "rtc/pc/event_loop.hpp"
#include "rtc/pc/peer_connection.hpp"
#include "rtc/sdp/answer.hpp"
#include "rtc/sdp/session_description.hpp"

namespace rtc::pc::testing {

using namespace std::chrono_literals;

// Only guards against a hang; no test depends on how long anything takes.
inline constexpr auto kHangGuard = 20s;

// As the service registers them.
inline const media::RtpCodecCapability kVp8{"video/VP8", 90000, 0, "", {}};
inline const media::RtpCodecCapability kOpus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};

inline Stack MakeStack(const std::shared_ptr<EventLoop>& loop) {
  media::CodecRegistry codecs;
  EXPECT_TRUE(codecs.RegisterCodec(media::MediaKind::kVideo, kVp8, 96));
  EXPECT_TRUE(codecs.RegisterCodec(media::MediaKind::kAudio, kOpus, 111));
  media::InterceptorRegistry interceptors;
  EXPECT_TRUE(media::RegisterDefaultInterceptors(codecs, interceptors));
  return Stack(loop, std::move(codecs), std::move(interceptors), StackOptions{{"127.0.0.1"}});
}

struct Connection {
  PeerConnectionHandle pc;
  std::shared_ptr<media::LocalRtpTrack> video;
  std::shared_ptr<media::LocalRtpTrack> audio;
};

inline Connection MakeConnection(const Stack& stack, Configuration configuration = {}) {
  Connection c;
  auto pc = stack.NewPeerConnection(std::move(configuration));
  EXPECT_TRUE(pc) << pc.error().Text();
  c.pc = std::move(*pc);
  c.video = *media::LocalRtpTrack::Create(kVp8, "video", "vexlo-stream");
  c.audio = *media::LocalRtpTrack::Create(kOpus, "audio", "vexlo-stream");
  EXPECT_TRUE(c.pc->AddTrack(c.video));
  EXPECT_TRUE(c.pc->AddTrack(c.audio));
  return c;
}

// Creates and applies the offer and waits for gathering; returns the complete local offer.
inline std::string OfferAndGather(PeerConnection& pc) {
  auto offer = pc.CreateOffer();
  EXPECT_TRUE(offer) << offer.error().Text();
  auto applied = pc.SetLocalDescription(*offer);
  EXPECT_TRUE(applied) << applied.error().Text();
  pc.GatheringComplete()->Wait();
  return pc.LocalDescription()->sdp;
}

// A receive-only answer accepting VP8 and Opus with all offered feedback and extensions.
inline std::string AnswerTo(const std::string& offerText, sdp::SetupRole setup = sdp::SetupRole::kActive,
                            std::string videoCodec = "VP8",
                            std::shared_ptr<const dtls::Certificate> certificate = nullptr) {
  auto offer = sdp::Parse(offerText);
  EXPECT_TRUE(offer);
  static const auto defaultCertificate = *dtls::Certificate::Generate();
  if (!certificate) certificate = defaultCertificate;
  sdp::AnswerParams params;
  params.session_id = 42;
  params.session_version = 1;
  params.fingerprint_algorithm = "sha-256";
  params.fingerprint = certificate->Fingerprint();
  params.ice_ufrag = "remoteufrag";
  params.ice_pwd = "remotepasswordremotepassword";
  params.setup = setup;
  params.codecs = {{"video",
                    std::move(videoCodec),
                    90000,
                    0,
                    {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}},
                    {},
                    {}},
                   {"audio", "opus", 48000, 2, {{"transport-cc", ""}}, {}, {}}};
  auto answer = sdp::WriteAnswer(*offer, params);
  EXPECT_TRUE(answer) << answer.error().Text();
  return *answer;
}

// The text without every line that starts with `prefix`.
inline std::string WithoutLines(const std::string& text, std::string_view prefix) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    end = end == std::string::npos ? text.size() : end + 2;
    const std::string_view line(text.data() + start, end - start);
    if (!line.starts_with(prefix)) out += line;
    start = end;
  }
  return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace rtc::pc::testing
