// The suite's result code of the records in the machine's wmid, made as CKWO_TestSuite makes it
// (the test suite handler ZoGant with the real encoder Glyphor, both registered in the test's
// machine root) and decoded again as support decodes it. For tests; the caller has joined COM.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/types.h"
#include "zogant/ITestSuite.h"

namespace zogant::testing {

struct ResultCodeModules {
  std::filesystem::path zogant;   // the built handler module
  std::filesystem::path glyphor;  // the built encoder module
  // The encoder's data files: "Versions.xml" and "ExtEcs.xml" (the shipped ones, or a test's).
  std::filesystem::path data;
};

class ResultCode {
 public:
  ResultCode() = default;
  ~ResultCode();
  ResultCode(const ResultCode&) = delete;
  ResultCode& operator=(const ResultCode&) = delete;

  // Copies Glyphor with its data files into the machine's "Bin" folder, registers both modules
  // and gives each feature (version 1.00, context "Main") a feature list that lets ZoGant
  // create the encoder.
  ::testing::AssertionResult Install(const std::filesystem::path& machine_root,
                                     const ResultCodeModules& modules,
                                     const std::vector<std::string>& features = {"QEV.Diag"});

  // A new handler object given the feature's context (none when null); null when it cannot be
  // made.
  platform::com::ComPtr<ITestSuite> Create(const wchar_t* feature = L"QEV.Diag") const;
  // The answer of a new handler object for the records as they are now.
  HRESULT Code(std::wstring* code, const wchar_t* feature = L"QEV.Diag") const;
  // The decoder's XML result for the code and serial number; empty when it does not decode.
  static std::wstring Decode(const std::wstring& code, const std::wstring& serial);
  // The machine's serial number as ZoGant reads it (Win32_SystemEnclosure of root\cimv2).
  static std::wstring SerialNumber();
  // The code of the records, decoded with the machine's serial number; empty with a failure.
  std::wstring Decoded() const;

 private:
  std::vector<void*> modules_;
};

// Whether the decoder's XML result holds `part`.
inline bool Has(const std::wstring& xml, const std::wstring& part) {
  return xml.find(part) != std::wstring::npos;
}

// Whether the decoder's XML result tells of `detected` errors and holds each of the error
// code lines (such as <ErrorCode ecs="L01" location="..." detail="..."/>).
::testing::AssertionResult DecodesTo(const std::wstring& xml, unsigned detected,
                                     const std::vector<std::wstring>& errors);

}  // namespace zogant::testing
