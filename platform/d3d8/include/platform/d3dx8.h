// D3DX8: the matrix helpers (left-handed, row vectors), ".x" mesh and texture loading and text
// drawing, over the device layer of d3d8.h.
#pragma once

#include "platform/d3d8.h"

inline constexpr float D3DX_PI = 3.141592654f;

inline constexpr HRESULT D3DXERR_INVALIDMESH = MakeD3dResult(2901);
inline constexpr HRESULT D3DXERR_INVALIDDATA = MakeD3dResult(2905);

struct D3DXVECTOR3 : D3DVECTOR {
  D3DXVECTOR3() : D3DVECTOR{0, 0, 0} {}
  D3DXVECTOR3(float x_, float y_, float z_) : D3DVECTOR{x_, y_, z_} {}
};

struct D3DXMATRIX : D3DMATRIX {
  D3DXMATRIX() : D3DMATRIX{} {}
  float& operator()(UINT row, UINT col) { return m[row][col]; }
  float operator()(UINT row, UINT col) const { return m[row][col]; }
};

D3DXMATRIX* D3DXMatrixIdentity(D3DXMATRIX* out);
D3DXMATRIX* D3DXMatrixMultiply(D3DXMATRIX* out, const D3DXMATRIX* a, const D3DXMATRIX* b);
D3DXMATRIX* D3DXMatrixRotationX(D3DXMATRIX* out, float angle);
D3DXMATRIX* D3DXMatrixRotationY(D3DXMATRIX* out, float angle);
D3DXMATRIX* D3DXMatrixRotationZ(D3DXMATRIX* out, float angle);
D3DXMATRIX* D3DXMatrixTranslation(D3DXMATRIX* out, float x, float y, float z);
D3DXMATRIX* D3DXMatrixScaling(D3DXMATRIX* out, float x, float y, float z);
D3DXMATRIX* D3DXMatrixLookAtLH(D3DXMATRIX* out, const D3DXVECTOR3* eye, const D3DXVECTOR3* at,
                               const D3DXVECTOR3* up);
D3DXMATRIX* D3DXMatrixPerspectiveFovLH(D3DXMATRIX* out, float fov_y, float aspect, float zn,
                                       float zf);
// v * M with the homogeneous divide.
D3DXVECTOR3* D3DXVec3TransformCoord(D3DXVECTOR3* out, const D3DXVECTOR3* v, const D3DXMATRIX* m);

struct ID3DXBuffer : IUnknown {
  virtual void* GetBufferPointer() = 0;
  virtual DWORD GetBufferSize() = 0;
};
using LPD3DXBUFFER = ID3DXBuffer*;

// The material buffer of a loaded mesh holds one of these per material; the texture names
// point into the same buffer.
struct D3DXMATERIAL {
  D3DMATERIAL8 MatD3D;
  char* pTextureFilename;
};

inline constexpr DWORD D3DXMESH_32BIT = 0x001;
inline constexpr DWORD D3DXMESH_SYSTEMMEM = 0x110;
inline constexpr DWORD D3DXMESH_MANAGED = 0x220;

struct ID3DXMesh : IUnknown {
  virtual DWORD GetNumFaces() = 0;
  virtual DWORD GetNumVertices() = 0;
  virtual DWORD GetFVF() = 0;
  // Draws the faces whose attribute (material index) is the subset.
  virtual HRESULT DrawSubset(DWORD subset) = 0;
};
using LPD3DXMESH = ID3DXMesh*;

HRESULT D3DXLoadMeshFromX(const char* file, DWORD options, IDirect3DDevice8* device,
                          ID3DXBuffer** adjacency, ID3DXBuffer** materials, DWORD* materials_count,
                          ID3DXMesh** mesh);

// Bitmap files that the picture loader reads (BMP, JPEG, PNG, TGA).
HRESULT D3DXCreateTextureFromFileA(IDirect3DDevice8* device, const char* file,
                                   IDirect3DTexture8** texture);

// Fonts: a description made by CreateFontA (the typeface name picks a scalable font file of the
// system by family; "Arial" falls back to a metric-compatible or sans face).
struct HFONT__;
using HFONT = HFONT__*;
using HGDIOBJ = void*;

inline constexpr int FW_DONTCARE = 0;
inline constexpr int FW_NORMAL = 400;
inline constexpr int FW_BOLD = 700;
inline constexpr DWORD DEFAULT_CHARSET = 1;
inline constexpr DWORD OUT_TT_PRECIS = 4;
inline constexpr DWORD CLIP_DEFAULT_PRECIS = 0;
inline constexpr DWORD DEFAULT_QUALITY = 0;
inline constexpr DWORD FF_MODERN = 0x30;

HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strike_out, DWORD charset, DWORD out_precision,
                  DWORD clip_precision, DWORD quality, DWORD pitch_and_family, const char* face);
BOOL DeleteObject(HGDIOBJ object);

inline constexpr DWORD DT_TOP = 0x0000;
inline constexpr DWORD DT_LEFT = 0x0000;
inline constexpr DWORD DT_NOCLIP = 0x0100;
inline constexpr DWORD DT_CALCRECT = 0x0400;

struct ID3DXFont : IUnknown {
  // Draws (or with DT_CALCRECT only measures into rect) the text; returns the text's height.
  virtual int DrawTextA(const char* text, int count, RECT* rect, DWORD format, D3DCOLOR color) = 0;
  virtual HRESULT Begin() = 0;
  virtual HRESULT End() = 0;
};
using LPD3DXFONT = ID3DXFont*;

HRESULT D3DXCreateFont(IDirect3DDevice8* device, HFONT font, ID3DXFont** out);
