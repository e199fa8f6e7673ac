// CReturnStatementEncoding: the COM class over the encoder. It takes its feature context through
// IComponentInit, which the component assembly of its creator calls; a VersionOfTool of 255 is
// translated from that context.
#pragma once

#include <optional>
#include <span>

#include "component_part.h"
#include "glyphor/encoder.h"
#include "glyphor/yorb.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"

namespace glyphor::module {

class CReturnStatementEncoding
    : public platform::com::DispatchImpl<CReturnStatementEncoding, IReturnStatementEncoding>,
      public ComponentPart {
 public:
  using Interfaces =
      platform::com::InterfaceMap<platform::com::Entry<IReturnStatementEncoding>,
                                  platform::com::Entry<IDispatch, IReturnStatementEncoding>,
                                  platform::com::Entry<IComponentInit>>;

  static std::span<const platform::com::DispatchEntry> DispatchTable();

  HRESULT FinalConstruct();

  HRESULT Initialize(BYTE VersionOfTool, USHORT InventoryChecksum, USHORT SystemOperatingTime,
                     USHORT ErrorsDetected, BSTR Ecs1, BYTE Location1, BYTE Detail1, BSTR Ecs2,
                     BYTE Location2, BYTE Detail2, BSTR SerialNo, ULONG* ReturnValue) override;
  HRESULT GetYorbCode(BSTR* ReturnValue) override;

  using ComponentPart::Initialize;

 private:
  std::optional<Encoder> encoder_;
};

}  // namespace glyphor::module
