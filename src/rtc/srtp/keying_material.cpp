#include "rtc/srtp/keying_material.hpp"

#include <fmt/core.h>

namespace rtc::srtp {

std::size_t ExportedKeyingMaterialLength(Profile profile) {
  const ProfileParams params = ParamsOf(profile);
  return 2 * (params.keyLength + params.saltLength);
}

common::Result<std::pair<MasterKey, MasterKey>> SplitExportedKeyingMaterial(
    Profile profile, std::span<const std::uint8_t> exported, bool isClient) {
  const ProfileParams params = ParamsOf(profile);
  if (exported.size() != ExportedKeyingMaterialLength(profile)) {
    return common::Fail(fmt::format("SRTP keying material is {} bytes, want {}", exported.size(),
                                    ExportedKeyingMaterialLength(profile)));
  }
  const auto keys = exported.first(2 * params.keyLength);
  const auto salts = exported.subspan(2 * params.keyLength);
  auto part = [](std::span<const std::uint8_t> both, std::size_t length, std::size_t which) {
    const auto piece = both.subspan(which * length, length);
    return std::vector<std::uint8_t>(piece.begin(), piece.end());
  };
  MasterKey client{part(keys, params.keyLength, 0), part(salts, params.saltLength, 0)};
  MasterKey server{part(keys, params.keyLength, 1), part(salts, params.saltLength, 1)};
  if (isClient) return std::pair{std::move(client), std::move(server)};
  return std::pair{std::move(server), std::move(client)};
}

}  // namespace rtc::srtp
