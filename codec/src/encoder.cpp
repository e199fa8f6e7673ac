// The encoder: conversion of the caller's texts, the tool version from the feature context, and
// the encoding itself.
#include "glyphor/encoder.h"

#include <exception>

#include "glyphor/version_table.h"
#include "platform/text.h"

namespace glyphor {

// Turns the caller's wide texts into UTF-8, settles the tool version and has the record encode
// them, then formats the kept result on request. The mutex guards the record, which both methods
// use.
Encoder::Encoder(XmlFolder& folder, Messages messages) : folder_(&folder), messages_(messages) {}

ULONG Encoder::Initialize(const Arguments& arguments, const FeatureContext& feature) noexcept {
  try {
    const std::string ecs1 = platform::WideToUtf8(arguments.ecs1);
    const std::string ecs2 = platform::WideToUtf8(arguments.ecs2);
    const std::string serial = platform::WideToUtf8(arguments.serial_no);
    BYTE version = arguments.version_of_tool;
    // Done before the lock is taken, so reading the version file does not hold up GetYorbCode.
    if (version == kVersionFromFeature) {
      CVersionTable versions;
      versions.Load(*folder_, messages_);
      // Name "A" with version "1" is looked up as "A_1".
      version = versions.FindVersion(feature.name + "_" + feature.version);
    }
    std::lock_guard lock(mutex_);
    int result =
        record_.Encode(version, arguments.inventory_checksum, arguments.system_operating_time,
                       arguments.errors_detected, {ecs1, arguments.location1, arguments.detail1},
                       {ecs2, arguments.location2, arguments.detail2}, serial);
    // Encode refuses a version above kMaxToolVersion, whether given or looked up, and leaves the
    // earlier code unchanged.
    return result == CReturnStatementData::kEncoded ? kEncoded : kInvalidArgument;
  } catch (const std::exception&) {
    return kException;
  }
}

std::wstring Encoder::GetYorbCode() const {
  std::lock_guard lock(mutex_);
  return platform::Utf8ToWide(record_.GetDisplayCode());
}

}  // namespace glyphor
