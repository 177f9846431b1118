#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace common {

// Big-endian reads over a byte span. Every read checks the bounds; a failed read leaves the
// position unchanged and returns nullopt/false.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t Position() const { return pos_; }
  std::size_t Remaining() const { return data_.size() - pos_; }
  bool Skip(std::size_t n) {
    if (n > Remaining()) return false;
    pos_ += n;
    return true;
  }
  std::optional<std::uint8_t> U8() {
    if (Remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<std::uint16_t> U16() {
    if (Remaining() < 2) return std::nullopt;
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> U24() {
    if (Remaining() < 3) return std::nullopt;
    std::uint32_t v =
        std::uint32_t{data_[pos_]} << 16 | std::uint32_t{data_[pos_ + 1]} << 8 | data_[pos_ + 2];
    pos_ += 3;
    return v;
  }
  std::optional<std::uint32_t> U32() {
    if (Remaining() < 4) return std::nullopt;
    std::uint32_t v = LoadU32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::optional<std::uint64_t> U64() {
    if (Remaining() < 8) return std::nullopt;
    std::uint64_t v = std::uint64_t{LoadU32(data_.data() + pos_)} << 32 | LoadU32(data_.data() + pos_ + 4);
    pos_ += 8;
    return v;
  }
  std::optional<std::span<const std::uint8_t>> Bytes(std::size_t n) {
    if (n > Remaining()) return std::nullopt;
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  static std::uint32_t LoadU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }
  static std::uint16_t LoadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Big-endian writes into a caller-owned buffer. A write past the end sets the overflow flag and
// writes nothing; check Ok() once at the end instead of after every write.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) : out_(out) {}

  std::size_t Position() const { return pos_; }
  bool Ok() const { return !overflow_; }
  std::span<std::uint8_t> Written() const { return out_.first(pos_); }

  void U8(std::uint8_t v) {
    if (Reserve(1)) out_[pos_++] = v;
  }
  void U16(std::uint16_t v) {
    if (!Reserve(2)) return;
    StoreU16(out_.data() + pos_, v);
    pos_ += 2;
  }
  void U24(std::uint32_t v) {
    if (!Reserve(3)) return;
    out_[pos_] = static_cast<std::uint8_t>(v >> 16);
    out_[pos_ + 1] = static_cast<std::uint8_t>(v >> 8);
    out_[pos_ + 2] = static_cast<std::uint8_t>(v);
    pos_ += 3;
  }
  void U32(std::uint32_t v) {
    if (!Reserve(4)) return;
    StoreU32(out_.data() + pos_, v);
    pos_ += 4;
  }
  void U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v >> 32));
    U32(static_cast<std::uint32_t>(v));
  }
  void Bytes(std::span<const std::uint8_t> b) {
    if (!Reserve(b.size())) return;
    if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  void Zeros(std::size_t n) {
    if (!Reserve(n)) return;
    std::memset(out_.data() + pos_, 0, n);
    pos_ += n;
  }

  static void StoreU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
  }
  static void StoreU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }

 private:
  bool Reserve(std::size_t n) {
    if (overflow_ || n > out_.size() - pos_) {
      overflow_ = true;
      return false;
    }
    return true;
  }

  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool overflow_ = false;
};

}  // namespace common
