// CReturnStatementDecoding: the COM class over the decoder. Constructing one moves the
// module-wide data-file folder to the Windows system directory.
#pragma once

#include <optional>
#include <span>

#include "component_part.h"
#include "glyphor/decoder.h"
#include "glyphor/yorb.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"

namespace glyphor::module {

class CReturnStatementDecoding
    : public platform::com::DispatchImpl<CReturnStatementDecoding, IReturnStatementDecoding>,
      public ComponentPart {
 public:
  using Interfaces =
      platform::com::InterfaceMap<platform::com::Entry<IReturnStatementDecoding>,
                                  platform::com::Entry<IDispatch, IReturnStatementDecoding>,
                                  platform::com::Entry<IComponentInit>>;

  static std::span<const platform::com::DispatchEntry> DispatchTable();

  HRESULT FinalConstruct();

  HRESULT Initialize(BSTR YORBCode, BSTR SystemSerialNumber, BSTR InventoryInformation,
                     BSTR LanguageCode, ULONG* ReturnValue) override;
  HRESULT GetXmlResult(BSTR* ReturnValue) override;
  HRESULT SetPathXml(BSTR sPathXml, ULONG* pReturnValue) override;

  // The component initialisation is answered but not used: decoding needs no feature context.
  using ComponentPart::Initialize;

 private:
  std::optional<Decoder> decoder_;
};

}  // namespace glyphor::module
