// The encoder object's behaviour in plain C++: wide texts in, a result value out, the display
// code back. The COM class is a thin adapter over it; the feature context comes from the
// object's component initialisation.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "glyphor/messages.h"
#include "glyphor/return_statement_data.h"
#include "glyphor/xml_folder.h"
#include "platform/types.h"

namespace glyphor {

struct FeatureContext {
  std::string name;
  std::string version;
};

class Encoder {
 public:
  static constexpr ULONG kEncoded = 0;
  static constexpr ULONG kInvalidArgument = 0xFFFFFFFFu;
  static constexpr ULONG kException = 99;

  // A tool version of 255 asks for the version that "Versions.xml" gives the feature context.
  static constexpr BYTE kVersionFromFeature = 255;

  struct Arguments {
    BYTE version_of_tool = kVersionFromFeature;
    WORD inventory_checksum = 0;
    WORD system_operating_time = 0;
    WORD errors_detected = 0;
    std::wstring_view ecs1;
    BYTE location1 = 0;
    BYTE detail1 = 0;
    std::wstring_view ecs2;
    BYTE location2 = 0;
    BYTE detail2 = 0;
    std::wstring_view serial_no;
  };

  // `folder` is the module-wide data-file folder; it outlives the object.
  explicit Encoder(XmlFolder& folder, Messages messages = {});

  // kEncoded, kInvalidArgument, or kException when a conversion or an allocation failed; a
  // failed call leaves the last code as it was.
  ULONG Initialize(const Arguments& arguments, const FeatureContext& feature) noexcept;

  // The display form of the last successful encoding; empty before the first. Throws
  // std::bad_alloc only.
  std::wstring GetYorbCode() const;

 private:
  XmlFolder* folder_;
  Messages messages_;
  mutable std::mutex mutex_;
  CReturnStatementData record_;
};

}  // namespace glyphor
