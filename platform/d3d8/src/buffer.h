// ID3DXBuffer: a block of bytes handed to the caller, released like any interface.
#pragma once

#include <vector>

#include "platform/d3dx8.h"
#include "ref_counted.h"

namespace platform::d3d8 {

class Buffer final : public RefCounted<ID3DXBuffer> {
 public:
  explicit Buffer(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}
  void* GetBufferPointer() override { return bytes_.data(); }
  DWORD GetBufferSize() override { return static_cast<DWORD>(bytes_.size()); }

 private:
  std::vector<BYTE> bytes_;
};

}  // namespace platform::d3d8
