/*
 * Checks the matrix builders, the product and the point transform against values worked out by
 * hand, mostly within 1e-5. Together the cases fix the left-handed, row-vector convention that the
 * functions share.
 */
#include <gtest/gtest.h>

#include "platform/d3dx8.h"

namespace {

// Taking the array by reference makes the compiler insist on a 4x4 table. Each differing cell is
// reported on its own.
void ExpectMatrix(const D3DXMATRIX& actual, const float (&expected)[4][4]) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(actual.m[r][c], expected[r][c], 1e-5f) << "row " << r << " col " << c;
    }
  }
}

TEST(D3dxMatrix, RotationsAndTranslationMoveKnownPoints) {
  struct Case {
    const char* name;
    D3DXMATRIX matrix;
    D3DXVECTOR3 in;
    D3DXVECTOR3 out;
  };
  D3DXMATRIX rx, ry, rz, t, s;
  D3DXMatrixRotationX(&rx, D3DX_PI / 2);
  D3DXMatrixRotationY(&ry, D3DX_PI / 2);
  D3DXMatrixRotationZ(&rz, D3DX_PI / 2);
  D3DXMatrixTranslation(&t, 1, 2, 3);
  D3DXMatrixScaling(&s, 2, 3, 4);
  // Left-handed: a positive turn about an axis is clockwise looking down that axis to the origin.
  const Case cases[] = {
      {"rotation x", rx, {0, 1, 0}, {0, 0, 1}}, {"rotation y", ry, {0, 0, 1}, {1, 0, 0}},
      {"rotation z", rz, {1, 0, 0}, {0, 1, 0}}, {"translation", t, {1, 1, 1}, {2, 3, 4}},
      {"scaling", s, {1, 1, 1}, {2, 3, 4}},
  };
  for (const Case& c : cases) {
    D3DXVECTOR3 out;
    D3DXVec3TransformCoord(&out, &c.in, &c.matrix);
    EXPECT_NEAR(out.x, c.out.x, 1e-5f) << c.name;
    EXPECT_NEAR(out.y, c.out.y, 1e-5f) << c.name;
    EXPECT_NEAR(out.z, c.out.z, 1e-5f) << c.name;
  }
}

TEST(D3dxMatrix, LookAtAndPerspectiveOfTheRenderTest) {
  D3DXMATRIX view;
  D3DXVECTOR3 eye(0, 10, -20), at(0, 0, 0), up(0, 1, 0);
  D3DXMatrixLookAtLH(&view, &eye, &at, &up);
  // The eye is sqrt(500) = 22.36 away from the target, so a is 20 / 22.36 and b is 10 / 22.36.
  const float a = 0.894427191f, b = 0.447213595f;
  const float expected_view[4][4] = {
      {1, 0, 0, 0}, {0, a, -b, 0}, {0, b, a, 0}, {0, 0, 22.360679775f, 1}};
  ExpectMatrix(view, expected_view);

  D3DXMATRIX projection;
  D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 4, 1.0f, 1.0f, 100.0f);
  // The cotangent of pi/8, half the field of view; with an aspect of 1 it scales both x and y.
  const float cot = 2.414213562f;
  const float expected_projection[4][4] = {
      {cot, 0, 0, 0}, {0, cot, 0, 0}, {0, 0, 100.0f / 99.0f, 1}, {0, 0, -100.0f / 99.0f, 0}};
  ExpectMatrix(projection, expected_projection);

  // The near plane maps to depth 0 and the far plane to 1.
  D3DXVECTOR3 near_point(0, 0, 1), far_point(0, 0, 100), out;
  D3DXVec3TransformCoord(&out, &near_point, &projection);
  EXPECT_NEAR(out.z, 0.0f, 1e-5f);
  // At z = 100 the row gives 100 * 100/99 - 100/99 = 100, and dividing by w = 100 gives 1.
  D3DXVec3TransformCoord(&out, &far_point, &projection);
  EXPECT_NEAR(out.z, 1.0f, 1e-5f);
}

TEST(D3dxMatrix, MultiplyAppliesTheLeftMatrixFirst) {
  D3DXMATRIX rotation, translation, product;
  D3DXMatrixRotationY(&rotation, D3DX_PI / 2);
  D3DXMatrixTranslation(&translation, 5, 0, 0);
  D3DXMatrixMultiply(&product, &rotation, &translation);
  // The rotation turns (0,0,1) into (1,0,0) and the translation then gives (6,0,0). The other
  // order would give (1,0,-5).
  D3DXVECTOR3 in(0, 0, 1), out;
  D3DXVec3TransformCoord(&out, &in, &product);
  EXPECT_NEAR(out.x, 6.0f, 1e-5f);
  EXPECT_NEAR(out.z, 0.0f, 1e-5f);
  // In place, as callers do with out equal to an input.
  D3DXMatrixMultiply(&rotation, &rotation, &translation);
  // Writing cells straight into an input would spoil later sums, so the result is compared with
  // the product made into a separate matrix.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c)
      EXPECT_FLOAT_EQ(rotation.m[r][c], product.m[r][c]);
  }
}

}  // namespace
