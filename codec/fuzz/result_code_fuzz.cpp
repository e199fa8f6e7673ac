// Result codes as a user types them into the decoder: the code, a line end, then the serial
// number. A code that decodes has its XML description made from the shipped data files.
#include <string>

#include "fuzz_target.h"
#include "glyphor/decoder.h"
#include "glyphor/xml_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static glyphor::XmlFolder folder{std::filesystem::path(WENDREL_CODEC_DATA)};
  folder.Set(WENDREL_CODEC_DATA);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t end = text.find('\n');
  const std::wstring code = wendrel::fuzz::WideFromBytes(text.substr(0, end));
  const std::wstring serial = end == std::string::npos
                                  ? std::wstring()
                                  : wendrel::fuzz::WideFromBytes(text.substr(end + 1));

  glyphor::Decoder decoder(folder);
  if (decoder.Initialize(code, serial, L"", L"EN") == glyphor::Decoder::kDecoded)
    (void)decoder.GetXmlResult();
  return 0;
}
