// What every fuzz target shares: the entry point libFuzzer (or the corpus replay) calls, the
// machine root of its own each target process runs in, and a reader that splits an input into
// the choices and the bytes a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace wendrel::fuzz {

// The temporary machine root (WENDREL_MACHINE) of this process, made before the first input
// and removed when the process ends: whatever a parser stores goes there and nowhere else.
const std::filesystem::path& MachineRoot();

// Takes an input apart from its front: a choice byte, then fixed-size values, then the rest.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining() const { return size_ - position_; }
  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  template <class T>
  T Value() {
    T value{};
    size_t n = remaining() < sizeof value ? remaining() : sizeof value;
    std::memcpy(&value, data_ + position_, n);
    position_ += n;
    return value;
  }
  std::span<const uint8_t> Rest() {
    std::span<const uint8_t> rest(data_ + position_, size_ - position_);
    position_ = size_;
    return rest;
  }
  std::string RestText() {
    auto rest = Rest();
    return std::string(reinterpret_cast<const char*>(rest.data()), rest.size());
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// Puts `bytes` into the file at `path` (made or replaced), as a parser that reads files finds
// them; aborts when the file cannot be written, so that no input is taken for read.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// The input as wide text, one byte a character (what the layer's converters would make of
// Latin-1), for parsers that take wchar_t.
std::wstring WideFromBytes(std::string_view bytes);

}  // namespace wendrel::fuzz
