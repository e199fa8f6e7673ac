/*
 * Draws text with FreeType into a block of pixels that the GL device blends onto its target.
 * CreateFontA merely records a description; D3DXCreateFont reads it to open a font file and does
 * not keep it, so the handle may be deleted once the font exists. Each font owns its own FreeType
 * library and face and holds a reference on its device.
 */
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gl_device.h"
#include "platform/d3dx8.h"

// A font description as GDI keeps it; the face is opened when a device font is made.
struct HFONT__ {
  int height;
  int width;
  int weight;
  std::string face;
};

namespace platform::d3d8 {

namespace {

// Scalable faces of the system, metric-compatible ones first for the common Windows names.
std::vector<std::string> FontFiles(const std::string& face, bool bold) {
  // The order is the order of preference, since Open takes the first file that loads; DejaVu Sans
  // closes the list for whatever name was asked for.
  const std::string dir = "/usr/share/fonts/truetype/";
  std::vector<std::string> files;
  if (face == "Arial" || face == "Helvetica") {
    files.push_back(dir + (bold ? "liberation/LiberationSans-Bold.ttf"
                                : "liberation/LiberationSans-Regular.ttf"));
    files.push_back(dir + (bold ? "liberation2/LiberationSans-Bold.ttf"
                                : "liberation2/LiberationSans-Regular.ttf"));
  }
  files.push_back(dir + (bold ? "dejavu/DejaVuSans-Bold.ttf" : "dejavu/DejaVuSans.ttf"));
  return files;
}

struct LibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};

class Font final : public RefCounted<ID3DXFont> {
 public:
  static Font* Open(GlDevice* device, const HFONT__& description) {
    FT_Library raw_library = nullptr;
    if (FT_Init_FreeType(&raw_library) != 0)
      return nullptr;
    std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library(raw_library);
    // Bold is a choice between two files: weights of 700 and up take the bold one, lower weights
    // the regular one.
    for (const auto& file : FontFiles(description.face, description.weight >= FW_BOLD)) {
      FT_Face raw_face = nullptr;
      if (FT_New_Face(library.get(), file.c_str(), 0, &raw_face) != 0)
        continue;
      // Owned from here, so a face whose size cannot be set is freed before the next file is
      // tried, and before the library.
      std::unique_ptr<FT_FaceRec_, FaceDeleter> face(raw_face);
      // A negative height is the character height, a positive one the cell height.
      const int pixels = std::max(1, std::abs(description.height == 0 ? 16 : description.height));
      if (FT_Set_Pixel_Sizes(face.get(), 0, static_cast<FT_UInt>(pixels)) != 0)
        continue;
      return new Font(device, std::move(library), std::move(face));
    }
    return nullptr;
  }

  int DrawTextA(const char* text, int count, RECT* rect, DWORD format, D3DCOLOR color) override {
    if (text == nullptr || rect == nullptr)
      return 0;
    // A negative count means the text ends at its terminator; otherwise exactly count bytes are
    // read.
    const size_t length = count < 0 ? std::strlen(text) : static_cast<size_t>(count);
    // FreeType metrics are in 64ths of a pixel, so the shift gives whole pixels: 1216 >> 6 is 19.
    const int line_height = static_cast<int>(face_->size->metrics.height >> 6);
    const int ascender = static_cast<int>(face_->size->metrics.ascender >> 6);
    // Lay out the lines and measure them.
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < length; ++i) {
      if (text[i] == '\n') {
        lines.emplace_back();
      } else {
        lines.back() += text[i];
      }
    }
    // A final newline adds no line: "a\n" measures one line and "a\n\n" two. Empty text keeps its
    // single empty line and so still has a height.
    if (lines.size() > 1 && lines.back().empty())
      lines.pop_back();
    int width = 0;
    for (const auto& line : lines)
      width = std::max(width, LineWidth(line));
    const int height = line_height * static_cast<int>(lines.size());
    // Measuring keeps the rectangle's left and top, moves only right and bottom, and draws
    // nothing.
    if (format & DT_CALCRECT) {
      rect->right = rect->left + width;
      rect->bottom = rect->top + height;
      return height;
    }
    if (width <= 0 || height <= 0)
      return height;
    std::vector<std::uint32_t> pixels(static_cast<size_t>(width) * height, 0);
    for (size_t l = 0; l < lines.size(); ++l) {
      int pen = 0;
      // Rows count downwards from the top of the block: with a line height of 19 and an ascender
      // of 15, the second line's baseline is at 19 + 15 = 34.
      const int baseline = static_cast<int>(l) * line_height + ascender;
      // Unsigned, so that a byte such as 0xE9 is looked up as character 233 and not as a negative
      // number.
      for (unsigned char c : lines[l]) {
        if (FT_Load_Char(face_.get(), c, FT_LOAD_RENDER) != 0)
          continue;
        const FT_GlyphSlot g = face_->glyph;
        for (unsigned row = 0; row < g->bitmap.rows; ++row) {
          const int y = baseline - g->bitmap_top + static_cast<int>(row);
          // The block is as wide as the summed advances, and a glyph may reach beyond its advance;
          // the parts outside are cut here and below to stay within the pixels.
          if (y < 0 || y >= height)
            continue;
          for (unsigned col = 0; col < g->bitmap.width; ++col) {
            const int x = pen + g->bitmap_left + static_cast<int>(col);
            if (x < 0 || x >= width)
              continue;
            const unsigned coverage = g->bitmap.buffer[row * g->bitmap.pitch + col];
            // The glyph's coverage scales the colour's alpha: coverage 128 with alpha 128 gives
            // 128 * 128 / 255 = 64.
            const std::uint32_t alpha = (coverage * ((color >> 24) & 0xFF)) / 255;
            auto& p = pixels[static_cast<size_t>(y) * width + x];
            // All written pixels share the same RGB, so the larger word is the one with the higher
            // alpha; where glyphs overlap, the stronger coverage stays.
            p = std::max(p, (alpha << 24) | (color & 0x00FFFFFF));
          }
        }
        // Rounded down per glyph just as in LineWidth, so the pen ends at the measured width.
        pen += static_cast<int>(g->advance.x >> 6);
      }
    }
    // Only the rectangle's left and top place the block; its right and bottom do not clip it.
    device_->BlendPixels(rect->left, rect->top, width, height, pixels.data());
    return height;
  }
  HRESULT Begin() override { return D3D_OK; }
  HRESULT End() override { return D3D_OK; }

 private:
  Font(GlDevice* device, std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library,
       std::unique_ptr<FT_FaceRec_, FaceDeleter> face)
      : device_(device), library_(std::move(library)), face_(std::move(face)) {
    device_->AddRef();
  }
  ~Font() override {
    // The face must go first, because FT_Done_FreeType also frees the faces still open in the
    // library, and freeing the face afterwards would touch dead memory.
    face_.reset();
    library_.reset();
    device_->Release();
  }
  int LineWidth(const std::string& line) {
    int width = 0;
    for (unsigned char c : line) {
      // A character that fails to load adds no width, matching DrawTextA, which skips it without
      // moving the pen.
      if (FT_Load_Char(face_.get(), c, FT_LOAD_DEFAULT) == 0) {
        width += static_cast<int>(face_->glyph->advance.x >> 6);
      }
    }
    return width;
  }

  GlDevice* device_;
  std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library_;
  std::unique_ptr<FT_FaceRec_, FaceDeleter> face_;
};

}  // namespace

}  // namespace platform::d3d8

HFONT CreateFontA(int height, int width, int, int, int weight, DWORD, DWORD, DWORD, DWORD, DWORD,
                  DWORD, DWORD, DWORD, const char* face) {
  // A null face name becomes an empty one, which selects the general fallback font.
  return new HFONT__{height, width, weight, face != nullptr ? face : ""};
}

BOOL DeleteObject(HGDIOBJ object) {
  if (object == nullptr)
    return FALSE;
  // The cast is unchecked, so the object must be a handle from CreateFontA that was not deleted
  // before.
  delete static_cast<HFONT__*>(object);
  return TRUE;
}

HRESULT D3DXCreateFont(IDirect3DDevice8* device, HFONT font, ID3DXFont** out) {
  if (device == nullptr || font == nullptr || out == nullptr)
    return D3DERR_INVALIDCALL;
  *out = platform::d3d8::Font::Open(static_cast<platform::d3d8::GlDevice*>(device), *font);
  return *out != nullptr ? D3D_OK : D3DERR_NOTAVAILABLE;
}
