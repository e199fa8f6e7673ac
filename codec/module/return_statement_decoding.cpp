// The decoder class: BSTR arguments to the decoder's texts, the XML result as a new BSTR.
#include "return_statement_decoding.h"

#include <exception>
#include <new>

#include "module_folder.h"
#include "platform/com/bstr.h"

namespace glyphor::module {

// Passes the calls of the COM interface to one Decoder, giving null out-pointers and exceptions
// back as HRESULTs and the decoder's own outcome in *ReturnValue. FinalConstruct makes that
// decoder and must succeed before the other interface methods run, since they dereference it
// unchecked. The outcome codes go out unconverted, so these assertions hold the two sets of
// constants equal.
static_assert(Decoder::kDecoded == kDecodingDone);
static_assert(Decoder::kCheckMismatch == kDecodingCheckMismatch);
static_assert(Decoder::kBadLength == kDecodingBadLength);
static_assert(Decoder::kException == kDecodingException);

std::span<const platform::com::DispatchEntry> CReturnStatementDecoding::DispatchTable() {
  using platform::com::DispMethod;
  // The methods are named through the interface because this class has two overloads of
  // Initialize, its own and ComponentPart's, and a pointer to the class's name would be ambiguous.
  static const platform::com::DispatchEntry table[] = {
      DispMethod<&IReturnStatementDecoding::Initialize>(L"Initialize", 1),
      DispMethod<&IReturnStatementDecoding::GetXmlResult>(L"GetXmlResult", 2),
      DispMethod<&IReturnStatementDecoding::SetPathXml>(L"SetPathXml", 3),
  };
  return table;
}

HRESULT CReturnStatementDecoding::FinalConstruct() {
  XmlFolder* folder = ModuleXmlFolder();
  // The folder is shared, so making a decoder also replaces a path set earlier through another
  // decoder's SetPathXml, unless the system directory cannot be read.
  if (folder == nullptr || !MoveToSystemDirectory(*folder))
    return E_OUTOFMEMORY;
  decoder_.emplace(*folder);
  return S_OK;
}

HRESULT CReturnStatementDecoding::Initialize(BSTR YORBCode, BSTR SystemSerialNumber,
                                             BSTR InventoryInformation, BSTR LanguageCode,
                                             ULONG* ReturnValue) {
  if (ReturnValue == nullptr)
    return E_POINTER;
  *ReturnValue = decoder_->Initialize(
      platform::com::BstrView(YORBCode), platform::com::BstrView(SystemSerialNumber),
      platform::com::BstrView(InventoryInformation), platform::com::BstrView(LanguageCode));
  // Decoder::Initialize is noexcept: a wrong length, a check mismatch or a caught exception shows
  // only in *ReturnValue.
  return S_OK;
}

HRESULT CReturnStatementDecoding::GetXmlResult(BSTR* ReturnValue) {
  if (ReturnValue == nullptr)
    return E_POINTER;
  *ReturnValue = nullptr;
  try {
    *ReturnValue = platform::com::BstrFromWide(decoder_->GetXmlResult());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    return E_FAIL;
  }
  return *ReturnValue != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CReturnStatementDecoding::SetPathXml(BSTR sPathXml, ULONG* pReturnValue) {
  if (pReturnValue == nullptr)
    return E_POINTER;
  try {
    *pReturnValue = decoder_->SetPathXml(platform::com::BstrView(sPathXml));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace glyphor::module
