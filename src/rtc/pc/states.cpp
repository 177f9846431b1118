#include "rtc/ice/connection_state.hpp"
#include "rtc/pc/peer_connection.hpp"

namespace rtc::pc {

std::string_view ToString(IceConnectionState state) { return ice::IceConnectionStateText(state); }

std::string_view ToString(SignalingState state) {
  switch (state) {
    case SignalingState::kStable:
      return "stable";
    case SignalingState::kHaveLocalOffer:
      return "have-local-offer";
    case SignalingState::kHaveRemoteOffer:
      return "have-remote-offer";
    case SignalingState::kHaveLocalPranswer:
      return "have-local-pranswer";
    case SignalingState::kHaveRemotePranswer:
      return "have-remote-pranswer";
    case SignalingState::kClosed:
      return "closed";
  }
  return "unknown";
}

}  // namespace rtc::pc
