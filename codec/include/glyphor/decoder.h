// The decoder object's behaviour in plain C++: a typed code and serial number in, a result
// value out, the XML description of the fields back. The COM class is a thin adapter over it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "glyphor/messages.h"
#include "glyphor/return_statement_data.h"
#include "glyphor/xml_folder.h"
#include "platform/types.h"

namespace glyphor {

class Decoder {
 public:
  static constexpr ULONG kDecoded = 0;
  static constexpr ULONG kCheckMismatch = 1;
  static constexpr ULONG kBadLength = 3;
  static constexpr ULONG kException = 99;

  static constexpr std::size_t kLanguageCodeChars = 2;

  // `folder` is the module-wide data-file folder; it outlives the object.
  explicit Decoder(XmlFolder& folder, Messages messages = {});

  // Resets the record and decodes. The inventory information is not evaluated; the language
  // code is kept (its first two characters) and does not change the result.
  ULONG Initialize(std::wstring_view code, std::wstring_view serial_number,
                   std::wstring_view inventory_information,
                   std::wstring_view language_code) noexcept;

  // The XML result of the last decoding, or the "not initialized" form when the last
  // Initialize did not decode. Reads "Versions.xml" (with the folder search) and "ExtEcs.xml"
  // on every call. Throws std::bad_alloc only.
  std::wstring GetXmlResult();

  // Sets the module-wide data-file folder; always 0. Throws std::bad_alloc only.
  ULONG SetPathXml(std::wstring_view path);

  std::wstring language_code() const;

 private:
  XmlFolder* folder_;
  Messages messages_;
  mutable std::mutex mutex_;
  CReturnStatementData record_;
  std::wstring language_code_;
};

}  // namespace glyphor
