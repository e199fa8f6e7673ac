/*
 * Builds and combines 4x4 matrices for row vectors: a point is multiplied from the left, so
 * translation sits in row 3 and the left factor of a product acts first. The builders start from
 * identity or zero, overwrite the cells that differ, and return out so that calls can be nested.
 */
#include <cmath>

#include "platform/d3dx8.h"

namespace {

D3DXVECTOR3 Subtract(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
D3DXVECTOR3 Cross(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float Dot(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
// A zero-length vector comes back unchanged, which avoids dividing by zero.
D3DXVECTOR3 Normalized(const D3DXVECTOR3& v) {
  float length = std::sqrt(Dot(v, v));
  if (length == 0.0f)
    return v;
  return {v.x / length, v.y / length, v.z / length};
}

}  // namespace

D3DXMATRIX* D3DXMatrixIdentity(D3DXMATRIX* out) {
  *out = D3DXMATRIX{};
  for (int i = 0; i < 4; ++i)
    out->m[i][i] = 1.0f;
  return out;
}

D3DXMATRIX* D3DXMatrixMultiply(D3DXMATRIX* out, const D3DXMATRIX* a, const D3DXMATRIX* b) {
  D3DXMATRIX product;  // out may be a or b
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k)
        sum += a->m[row][k] * b->m[k][col];
      product.m[row][col] = sum;
    }
  }
  *out = product;
  return out;
}

D3DXMATRIX* D3DXMatrixRotationX(D3DXMATRIX* out, float angle) {
  D3DXMatrixIdentity(out);
  float c = std::cos(angle), s = std::sin(angle);
  // A row vector (0,1,0) picks row 1, so a quarter turn gives (0,c,s) = (0,0,1).
  out->m[1][1] = c;
  out->m[1][2] = s;
  out->m[2][1] = -s;
  out->m[2][2] = c;
  return out;
}

D3DXMATRIX* D3DXMatrixRotationY(D3DXMATRIX* out, float angle) {
  D3DXMatrixIdentity(out);
  float c = std::cos(angle), s = std::sin(angle);
  out->m[0][0] = c;
  out->m[0][2] = -s;
  out->m[2][0] = s;
  out->m[2][2] = c;
  return out;
}

D3DXMATRIX* D3DXMatrixRotationZ(D3DXMATRIX* out, float angle) {
  D3DXMatrixIdentity(out);
  float c = std::cos(angle), s = std::sin(angle);
  out->m[0][0] = c;
  out->m[0][1] = s;
  out->m[1][0] = -s;
  out->m[1][1] = c;
  return out;
}

D3DXMATRIX* D3DXMatrixTranslation(D3DXMATRIX* out, float x, float y, float z) {
  D3DXMatrixIdentity(out);
  out->m[3][0] = x;
  out->m[3][1] = y;
  out->m[3][2] = z;
  return out;
}

D3DXMATRIX* D3DXMatrixScaling(D3DXMATRIX* out, float x, float y, float z) {
  D3DXMatrixIdentity(out);
  out->m[0][0] = x;
  out->m[1][1] = y;
  out->m[2][2] = z;
  return out;
}

D3DXMATRIX* D3DXMatrixLookAtLH(D3DXMATRIX* out, const D3DXVECTOR3* eye, const D3DXVECTOR3* at,
                               const D3DXVECTOR3* up) {
  // The eye and the target must differ, and up must not be parallel to the line between them;
  // otherwise a cross product is zero and axes collapse. y needs no normalizing, being the cross
  // product of two perpendicular unit vectors.
  D3DXVECTOR3 z = Normalized(Subtract(*at, *eye));
  D3DXVECTOR3 x = Normalized(Cross(*up, z));
  D3DXVECTOR3 y = Cross(z, x);
  D3DXMatrixIdentity(out);
  const D3DXVECTOR3* axes[3] = {&x, &y, &z};
  for (int col = 0; col < 3; ++col) {
    out->m[0][col] = axes[col]->x;
    out->m[1][col] = axes[col]->y;
    out->m[2][col] = axes[col]->z;
    // Row 3 brings the eye to the origin. Eye (0,10,-20) looking at (0,0,0) has a dot product of
    // -22.36 with z, so the target lands at depth 22.36.
    out->m[3][col] = -Dot(*axes[col], *eye);
  }
  return out;
}

D3DXMATRIX* D3DXMatrixPerspectiveFovLH(D3DXMATRIX* out, float fov_y, float aspect, float zn,
                                       float zf) {
  *out = D3DXMATRIX{};
  float y_scale = 1.0f / std::tan(fov_y / 2.0f);
  out->m[0][0] = y_scale / aspect;
  out->m[1][1] = y_scale;
  // After the division by w, zn maps to 0 and zf to 1, so the two must differ.
  out->m[2][2] = zf / (zf - zn);
  // Copies the view depth into w, which makes distant points shrink in the division.
  out->m[2][3] = 1.0f;
  out->m[3][2] = -zn * zf / (zf - zn);
  return out;
}

D3DXVECTOR3* D3DXVec3TransformCoord(D3DXVECTOR3* out, const D3DXVECTOR3* v, const D3DXMATRIX* m) {
  float in[4] = {v->x, v->y, v->z, 1.0f};
  float r[4] = {};
  for (int col = 0; col < 4; ++col) {
    for (int k = 0; k < 4; ++k)
      r[col] += in[k] * m->m[k][col];
  }
  // A zero w is replaced by 1 to keep the divisions defined.
  float w = r[3] != 0.0f ? r[3] : 1.0f;
  *out = D3DXVECTOR3(r[0] / w, r[1] / w, r[2] / w);
  return out;
}
