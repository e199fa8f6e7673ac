// The encoder class: BSTR arguments to the encoder's texts, the feature context from the
// object's own assembly, results as the interface gives them.
#include "return_statement_encoding.h"

#include <exception>
#include <new>

#include "module_folder.h"
#include "platform/com/bstr.h"

namespace glyphor::module {

// Gathers the arguments of the COM call into one structure, adds the feature context when the tool
// version depends on it, and lets a single Encoder build and keep the code that GetYorbCode later
// hands out. FinalConstruct makes the encoder and must succeed first, since both methods
// dereference it unchecked. The assertions keep the interface's constants equal to the encoder's,
// because values cross in both directions unconverted.
static_assert(Encoder::kEncoded == kEncodingDone);
static_assert(Encoder::kInvalidArgument == kEncodingInvalidArgument);
static_assert(Encoder::kException == kEncodingException);
static_assert(Encoder::kVersionFromFeature == kVersionFromFeature);

std::span<const platform::com::DispatchEntry> CReturnStatementEncoding::DispatchTable() {
  using platform::com::DispMethod;
  static const platform::com::DispatchEntry table[] = {
      DispMethod<&IReturnStatementEncoding::Initialize>(L"Initialize", 1),
      DispMethod<&IReturnStatementEncoding::GetYorbCode>(L"GetYorbCode", 2),
  };
  return table;
}

HRESULT CReturnStatementEncoding::FinalConstruct() {
  XmlFolder* folder = ModuleXmlFolder();
  if (folder == nullptr)
    return E_OUTOFMEMORY;
  // Unlike the decoder class, this leaves the shared folder where it is, so the version table is
  // looked for from wherever the folder points at the time of encoding.
  encoder_.emplace(*folder);
  return S_OK;
}

HRESULT CReturnStatementEncoding::Initialize(BYTE VersionOfTool, USHORT InventoryChecksum,
                                             USHORT SystemOperatingTime, USHORT ErrorsDetected,
                                             BSTR Ecs1, BYTE Location1, BYTE Detail1, BSTR Ecs2,
                                             BYTE Location2, BYTE Detail2, BSTR SerialNo,
                                             ULONG* ReturnValue) {
  if (ReturnValue == nullptr)
    return E_POINTER;
  Encoder::Arguments arguments;
  arguments.version_of_tool = VersionOfTool;
  arguments.inventory_checksum = InventoryChecksum;
  arguments.system_operating_time = SystemOperatingTime;
  arguments.errors_detected = ErrorsDetected;
  arguments.ecs1 = platform::com::BstrView(Ecs1);
  arguments.location1 = Location1;
  arguments.detail1 = Detail1;
  arguments.ecs2 = platform::com::BstrView(Ecs2);
  arguments.location2 = Location2;
  arguments.detail2 = Detail2;
  arguments.serial_no = platform::com::BstrView(SerialNo);
  try {
    // Stays empty for an explicit version. The encoder looks at it only for kVersionFromFeature,
    // so a VersionOfTool of 3 never asks the assembly.
    FeatureContext feature;
    if (VersionOfTool == kVersionFromFeature)
      feature = ReadFeatureContext();
    *ReturnValue = encoder_->Initialize(arguments, feature);
  } catch (const std::exception&) {
    *ReturnValue = kEncodingException;
  }
  // Running out of memory while reading the context is reported as kEncodingException in
  // *ReturnValue, so S_OK alone does not mean that a code was made.
  return S_OK;
}

// Before the first successful Initialize the text is empty. An Initialize that fails later leaves
// the earlier code in place, so its *ReturnValue must be checked to know which call the code
// belongs to.
HRESULT CReturnStatementEncoding::GetYorbCode(BSTR* ReturnValue) {
  if (ReturnValue == nullptr)
    return E_POINTER;
  *ReturnValue = nullptr;
  try {
    *ReturnValue = platform::com::BstrFromWide(encoder_->GetYorbCode());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return *ReturnValue != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace glyphor::module
