/*
 * Loads a mesh file through Assimp and turns it into a Direct3D mesh object and, on request, a
 * buffer of materials. The loader merges the scene's meshes into one vertex list and one index
 * list, and notes for each mesh its index range and material number. DrawSubset picks ranges by
 * that number, so a subset number is also the position of its record in the material buffer. The
 * imported scene is freed on return; the mesh and the buffer hold their own copies of the data.
 */
#include <assimp/cimport.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "buffer.h"
#include "gl_device.h"

namespace platform::d3d8 {

namespace {

// A range of the shared index list drawn with one material. first_index counts indices, not bytes,
// and several ranges may carry the same attribute, since the loader adds one per imported mesh.
struct Subset {
  DWORD attribute;
  UINT first_index;
  UINT index_count;
};

// Positions, normals and one texture coordinate pair, with 32-bit indices.
class Mesh final : public RefCounted<ID3DXMesh> {
 public:
  static constexpr DWORD kFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1;
  // The field order has to match kFvf, because DrawSubset hands these structs over as raw bytes
  // with sizeof(Vertex) as the stride.
  struct Vertex {
    float position[3];
    float normal[3];
    float uv[2];
  };

  // The object starts with a count of one, which belongs to whoever created it. It takes a
  // reference on the device, given back in the destructor, so the device outlives the mesh.
  Mesh(GlDevice* device, std::vector<Vertex> vertices, std::vector<std::uint32_t> indices,
       std::vector<Subset> subsets)
      : device_(device),
        vertices_(std::move(vertices)),
        indices_(std::move(indices)),
        subsets_(std::move(subsets)) {
    device_->AddRef();
  }
  DWORD GetNumFaces() override { return static_cast<DWORD>(indices_.size() / 3); }
  DWORD GetNumVertices() override { return static_cast<DWORD>(vertices_.size()); }
  DWORD GetFVF() override { return kFvf; }
  // Draws each range with this attribute. A failure does not stop the remaining ranges, and the
  // last failing code is returned; a number that matches no range draws nothing and yields D3D_OK.
  HRESULT DrawSubset(DWORD subset) override {
    HRESULT result = D3D_OK;
    for (const Subset& s : subsets_) {
      if (s.attribute != subset)
        continue;
      HRESULT hr = device_->DrawIndexed(kFvf, reinterpret_cast<const BYTE*>(vertices_.data()),
                                        sizeof(Vertex), indices_.data() + s.first_index, true,
                                        s.index_count);
      if (FAILED(hr))
        result = hr;
    }
    return result;
  }

 private:
  ~Mesh() override { device_->Release(); }
  GlDevice* device_;
  std::vector<Vertex> vertices_;
  std::vector<std::uint32_t> indices_;
  std::vector<Subset> subsets_;
};

// Scenes from aiImportFile have to go back through aiReleaseImport, and the smart pointer does so
// on every return path of the loader.
struct SceneDeleter {
  void operator()(const aiScene* scene) const { aiReleaseImport(scene); }
};

// The AI_MATKEY macros expand to key, type and index, which is why callers appear to pass fewer
// arguments.
D3DCOLORVALUE MaterialColor(const aiMaterial* material, const char* key, unsigned type,
                            unsigned index, D3DCOLORVALUE fallback) {
  aiColor4D color;
  if (aiGetMaterialColor(material, key, type, index, &color) != AI_SUCCESS)
    return fallback;
  return {color.r, color.g, color.b, color.a};
}

// The material records, then the texture names they point to, in one buffer.
ID3DXBuffer* MaterialBuffer(const aiScene& scene) {
  std::vector<D3DXMATERIAL> materials(scene.mNumMaterials);
  std::vector<std::string> names(scene.mNumMaterials);
  for (unsigned i = 0; i < scene.mNumMaterials; ++i) {
    const aiMaterial* m = scene.mMaterials[i];
    D3DMATERIAL8& d = materials[i].MatD3D;
    d.Diffuse = MaterialColor(m, AI_MATKEY_COLOR_DIFFUSE, D3DCOLORVALUE{1, 1, 1, 1});
    d.Ambient = MaterialColor(m, AI_MATKEY_COLOR_AMBIENT, D3DCOLORVALUE{0, 0, 0, 1});
    d.Specular = MaterialColor(m, AI_MATKEY_COLOR_SPECULAR, D3DCOLORVALUE{0, 0, 0, 1});
    d.Emissive = MaterialColor(m, AI_MATKEY_COLOR_EMISSIVE, D3DCOLORVALUE{0, 0, 0, 1});
    float power = 0.0f;
    if (aiGetMaterialFloat(m, AI_MATKEY_SHININESS, &power) == AI_SUCCESS)
      d.Power = power;
    aiString path;
    if (aiGetMaterialTexture(m, aiTextureType_DIFFUSE, 0, &path, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr) == AI_SUCCESS) {
      names[i] = path.C_Str();
    }
  }
  // Each non-empty name takes its length plus the terminating zero. Two materials with the single
  // name "a.png" need two records and 6 bytes.
  size_t size = materials.size() * sizeof(D3DXMATERIAL);
  for (const auto& name : names)
    size += name.empty() ? 0 : name.size() + 1;
  // Without materials the size is 0; one byte is allocated so the buffer has storage.
  std::vector<BYTE> bytes(size == 0 ? 1 : size);
  auto* buffer = new Buffer(std::move(bytes));
  // The name pointers stored in the records must point into the buffer's own storage, so they are
  // worked out from it rather than from the local strings.
  auto* base = static_cast<BYTE*>(buffer->GetBufferPointer());
  auto* records = reinterpret_cast<D3DXMATERIAL*>(base);
  BYTE* text = base + materials.size() * sizeof(D3DXMATERIAL);
  for (size_t i = 0; i < materials.size(); ++i) {
    records[i] = materials[i];
    records[i].pTextureFilename = nullptr;
    if (!names[i].empty()) {
      std::memcpy(text, names[i].c_str(), names[i].size() + 1);
      records[i].pTextureFilename = reinterpret_cast<char*>(text);
      text += names[i].size() + 1;
    }
  }
  return buffer;
}

}  // namespace

}  // namespace platform::d3d8

HRESULT D3DXLoadMeshFromX(const char* file, DWORD, IDirect3DDevice8* device,
                          ID3DXBuffer** adjacency, ID3DXBuffer** materials, DWORD* materials_count,
                          ID3DXMesh** mesh) {
  using namespace platform::d3d8;
  if (file == nullptr || device == nullptr || mesh == nullptr)
    return D3DERR_INVALIDCALL;
  *mesh = nullptr;
  // The output pointers are cleared before the import, so a failed load leaves them null.
  if (adjacency != nullptr)
    *adjacency = nullptr;
  if (materials != nullptr)
    *materials = nullptr;
  // The importer turns Direct3D's left-handed data into right-handed; these steps turn it back.
  const unsigned steps = aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                         aiProcess_GenNormals | aiProcess_MakeLeftHanded |
                         aiProcess_FlipWindingOrder;
  std::unique_ptr<const aiScene, SceneDeleter> scene(aiImportFile(file, steps));
  if (scene == nullptr || scene->mNumMeshes == 0)
    return D3DXERR_INVALIDDATA;

  std::vector<Mesh::Vertex> vertices;
  std::vector<std::uint32_t> indices;
  std::vector<Subset> subsets;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* part = scene->mMeshes[m];
    // Face indices count from the first vertex of their own part. If the parts before hold 24
    // vertices, index 0 of this one becomes 24.
    const auto base = static_cast<std::uint32_t>(vertices.size());
    for (unsigned v = 0; v < part->mNumVertices; ++v) {
      // Zeroed first, so a part without normals or texture coordinates gets zeros there.
      Mesh::Vertex vertex{};
      vertex.position[0] = part->mVertices[v].x;
      vertex.position[1] = part->mVertices[v].y;
      vertex.position[2] = part->mVertices[v].z;
      if (part->mNormals != nullptr) {
        vertex.normal[0] = part->mNormals[v].x;
        vertex.normal[1] = part->mNormals[v].y;
        vertex.normal[2] = part->mNormals[v].z;
      }
      if (part->mTextureCoords[0] != nullptr) {
        vertex.uv[0] = part->mTextureCoords[0][v].x;
        vertex.uv[1] = part->mTextureCoords[0][v].y;
      }
      vertices.push_back(vertex);
    }
    Subset subset{part->mMaterialIndex, static_cast<UINT>(indices.size()), 0};
    for (unsigned f = 0; f < part->mNumFaces; ++f) {
      const aiFace& face = part->mFaces[f];
      // Triangulation leaves points and lines as they are. Dropping them keeps the index list in
      // whole triangles, which GetNumFaces relies on.
      if (face.mNumIndices != 3)
        continue;
      for (unsigned k = 0; k < 3; ++k)
        indices.push_back(base + face.mIndices[k]);
    }
    // Counted after the loop, because skipped faces add no indices.
    subset.index_count = static_cast<UINT>(indices.size()) - subset.first_index;
    subsets.push_back(subset);
  }
  auto* gl = static_cast<GlDevice*>(device);
  if (materials != nullptr)
    *materials = MaterialBuffer(*scene);
  if (materials_count != nullptr)
    *materials_count = scene->mNumMaterials;
  *mesh = new Mesh(gl, std::move(vertices), std::move(indices), std::move(subsets));
  return D3D_OK;
}
