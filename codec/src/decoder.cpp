// The decoder: conversion of the caller's texts, decoding, and the XML result with the data
// files' translations and descriptions.
#include "glyphor/decoder.h"

#include <algorithm>
#include <exception>

#include "glyphor/ecs_descriptions.h"
#include "glyphor/version_table.h"
#include "glyphor/xml_result.h"
#include "platform/text.h"

namespace glyphor {

Decoder::Decoder(XmlFolder& folder, Messages messages) : folder_(&folder), messages_(messages) {}

ULONG Decoder::Initialize(std::wstring_view code, std::wstring_view serial_number,
                          std::wstring_view /*inventory_information*/,
                          std::wstring_view language_code) noexcept {
  try {
    const std::string code_text = platform::WideToUtf8(code);
    const std::string serial = platform::WideToUtf8(serial_number);
    std::wstring language(language_code.substr(0, language_code.find(L'\0')));
    language.resize(std::min(language.size(), kLanguageCodeChars));
    std::lock_guard lock(mutex_);
    language_code_ = std::move(language);
    switch (record_.Decode(code_text, serial)) {
      case CReturnStatementData::kDecoded:
        return kDecoded;
      case CReturnStatementData::kCheckMismatch:
        return kCheckMismatch;
      default:
        return kBadLength;
    }
  } catch (const std::exception&) {
    std::lock_guard lock(mutex_);
    record_.Reset();
    return kException;
  }
}

std::wstring Decoder::GetXmlResult() {
  std::lock_guard lock(mutex_);
  if (record_.state() != CReturnStatementData::State::kDecoded) {
    return platform::Utf8ToWide(NotInitializedXmlResult());
  }
  // The version table's folder search comes first: it may move the folder to the one that
  // also holds "ExtEcs.xml".
  CVersionTable versions;
  versions.Load(*folder_, messages_);
  EcsDescriptions descriptions;
  descriptions.Load(*folder_, messages_);
  return platform::Utf8ToWide(FormatXmlResult(record_, versions, descriptions));
}

ULONG Decoder::SetPathXml(std::wstring_view path) {
  folder_->Set(platform::WideToUtf8(path.substr(0, path.find(L'\0'))));
  return 0;
}

std::wstring Decoder::language_code() const {
  std::lock_guard lock(mutex_);
  return language_code_;
}

}  // namespace glyphor
