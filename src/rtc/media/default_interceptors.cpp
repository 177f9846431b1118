#include "rtc/media/default_interceptors.hpp"

#include <memory>

#include "rtc/media/header_extension_uris.hpp"
#include "rtc/media/nack_generator.hpp"
#include "rtc/media/receiver_report_generator.hpp"
#include "rtc/media/retransmission_responder.hpp"
#include "rtc/media/sender_report_generator.hpp"
#include "rtc/media/twcc_feedback_generator.hpp"

namespace rtc::media {
namespace {

void ConfigureNack(CodecRegistry& codecs, InterceptorRegistry& interceptors) {
  codecs.AddFeedback(MediaKind::kVideo, RtcpFeedback{"nack", ""});
  codecs.AddFeedback(MediaKind::kVideo, RtcpFeedback{"nack", "pli"});
  interceptors.Add(std::make_shared<RetransmissionResponderFactory>());
  interceptors.Add(std::make_shared<NackGeneratorFactory>());
}

void ConfigureRtcpReports(InterceptorRegistry& interceptors) {
  interceptors.Add(std::make_shared<ReceiverReportGeneratorFactory>());
  interceptors.Add(std::make_shared<SenderReportGeneratorFactory>());
}

common::Status ConfigureSdesHeaderExtensions(CodecRegistry& codecs) {
  for (auto uri : {kSdesMidUri, kSdesRtpStreamIdUri, kSdesRepairedRtpStreamIdUri}) {
    if (auto status = codecs.RegisterHeaderExtension(MediaKind::kVideo, uri); !status) return status;
  }
  return {};
}

// Lets each viewer be told a playout delay that leaves room for one repair on its path.
common::Status ConfigurePlayoutDelay(CodecRegistry& codecs) {
  return codecs.RegisterHeaderExtension(MediaKind::kVideo, kPlayoutDelayUri);
}

common::Status ConfigureTransportWideCc(CodecRegistry& codecs, InterceptorRegistry& interceptors) {
  for (MediaKind kind : {MediaKind::kVideo, MediaKind::kAudio}) {
    codecs.AddFeedback(kind, RtcpFeedback{"transport-cc", ""});
    if (auto status = codecs.RegisterHeaderExtension(kind, kTransportWideCcUri); !status) return status;
  }
  interceptors.Add(std::make_shared<TwccFeedbackGeneratorFactory>());
  return {};
}

}  // namespace

common::Status RegisterDefaultInterceptors(CodecRegistry& codecs, InterceptorRegistry& interceptors) {
  ConfigureNack(codecs, interceptors);
  ConfigureRtcpReports(interceptors);
  if (auto status = ConfigureSdesHeaderExtensions(codecs); !status) return status;
  if (auto status = ConfigureTransportWideCc(codecs, interceptors); !status) return status;
  return ConfigurePlayoutDelay(codecs);
}

}  // namespace rtc::media
