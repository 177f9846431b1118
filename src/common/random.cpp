#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace common {

void RandomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing secure can be done
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint32_t RandomU32() {
  std::uint32_t v;
  RandomBytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

std::uint64_t RandomU64() {
  std::uint64_t v;
  RandomBytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

std::string RandomIceChars(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(length, '\0');
  std::string raw(length, '\0');
  RandomBytes({reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()});
  for (std::size_t i = 0; i < length; ++i) s[i] = kAlphabet[static_cast<std::uint8_t>(raw[i]) & 63];
  return s;
}

}  // namespace common
