/*
 * Checks the SAFEARRAY functions by building small arrays, storing and reading elements, and
 * comparing both the results and the error codes. The tests share no state: each creates its own
 * array and has to free it, either with SafeArrayDestroy or through a VARIANT that owns it. Much
 * of what they verify is ownership, namely that elements are copied on the way in and out, that a
 * copied array is independent, and that resizing keeps the surviving elements. The rest covers
 * bounds, locking and element types that are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/com.h"

namespace {

using platform::com::BstrView;
using platform::com::ComBstr;

TEST(ComSafeArray, VectorBoundsAndBadIndex) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 5, 3);
  ASSERT_NE(array, nullptr);
  LONG lower = 0, upper = 0;
  EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
  EXPECT_EQ(lower, 5);
  // The arguments are the lower bound and the element count, so the last index is 5 + 3 - 1 = 7.
  EXPECT_EQ(upper, 7);
  EXPECT_EQ(SafeArrayGetDim(array), 1u);
  EXPECT_EQ(SafeArrayGetLBound(array, 2, &lower), DISP_E_BADINDEX);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(array, &vt), S_OK);
  EXPECT_EQ(vt, VT_BSTR);
  // 4 and 8 lie just outside 5..7 on either side, and -1 is a negative index. Both reading and
  // writing must refuse them.
  for (LONG index : {4, 8, -1}) {
    BSTR out = nullptr;
    EXPECT_EQ(SafeArrayGetElement(array, &index, &out), DISP_E_BADINDEX) << index;
    EXPECT_EQ(SafeArrayPutElement(array, &index, ComBstr(L"x").Get()), DISP_E_BADINDEX);
  }
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &upper), S_OK);
  // An array without elements is valid and has its upper bound one below the lower: 0 + 0 - 1 =
  // -1.
  EXPECT_EQ(upper, -1);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
}

TEST(ComSafeArray, PutAndGetCopyTheElements) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(array, nullptr);
  LONG index = 1;
  {
    ComBstr text(L"first");
    ASSERT_EQ(SafeArrayPutElement(array, &index, text.Get()), S_OK);
  }  // the array holds its own copy
  ComBstr replaced(L"second");
  ASSERT_EQ(SafeArrayPutElement(array, &index, replaced.Get()), S_OK);  // frees "first"
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(array, &index, &out), S_OK);
  EXPECT_EQ(BstrView(out), L"second");
  // Reading returns a fresh copy, not the stored string or the one put in, so the caller has to
  // free it.
  EXPECT_NE(out, replaced.Get());
  SysFreeString(out);
  index = 0;
  ASSERT_EQ(SafeArrayGetElement(array, &index, &out), S_OK);
  EXPECT_EQ(out, nullptr);  // never set
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(ComSafeArray, VariantArrayCopyIsDeep) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 1, 2);
  ASSERT_NE(array, nullptr);
  platform::com::ComVariant text(L"value");
  platform::com::ComVariant number(LONG{42});
  LONG index = 1;
  ASSERT_EQ(SafeArrayPutElement(array, &index, &text), S_OK);
  index = 2;
  ASSERT_EQ(SafeArrayPutElement(array, &index, &number), S_OK);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(array, &copy), S_OK);
  // The original is changed and then destroyed before the copy is read. A copy that shared its
  // strings would now show "changed" or point at freed memory.
  index = 1;
  platform::com::ComVariant changed(L"changed");
  ASSERT_EQ(SafeArrayPutElement(array, &index, &changed), S_OK);
  ASSERT_EQ(SafeArrayDestroy(array), S_OK);

  VARIANT got;
  VariantInit(&got);
  ASSERT_EQ(SafeArrayGetElement(copy, &index, &got), S_OK);
  EXPECT_EQ(got.vt, VT_BSTR);
  EXPECT_EQ(BstrView(got.bstrVal), L"value");
  // The value read owns its string, so it is cleared before the next read overwrites it. The
  // number read afterwards owns nothing.
  VariantClear(&got);
  index = 2;
  ASSERT_EQ(SafeArrayGetElement(copy, &index, &got), S_OK);
  EXPECT_EQ(got.vt, VT_I4);
  EXPECT_EQ(got.lVal, 42);

  // An array inside a VARIANT is copied and freed with it.
  platform::com::ComVariant holder;
  // From here the holder owns the array and frees it when it goes out of scope, so calling
  // SafeArrayDestroy on copy as well would free it twice.
  holder.vt = VT_ARRAY | VT_VARIANT;
  holder.parray = copy;
  platform::com::ComVariant second(holder);
  EXPECT_NE(second.parray, holder.parray);
}

TEST(ComSafeArray, LockedArrayIsNotDestroyed) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, 4);
  ASSERT_NE(array, nullptr);
  LONG* data = nullptr;
  // Access gives a direct pointer to the elements and also locks the array until the matching
  // SafeArrayUnaccessData.
  ASSERT_EQ(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)), S_OK);
  for (int i = 0; i < 4; ++i)
    data[i] = i * 10;
  // The refused call must leave the array whole: element 3 still reads 3 * 10 = 30 below, and only
  // the last destroy succeeds.
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(array), S_OK);
  // The single lock is already gone, so one more unlock is an error.
  EXPECT_EQ(SafeArrayUnaccessData(array), E_UNEXPECTED);
  LONG index = 3, value = 0;
  EXPECT_EQ(SafeArrayGetElement(array, &index, &value), S_OK);
  EXPECT_EQ(value, 30);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(ComSafeArray, RedimKeepsAndFreesElements) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 3);
  ASSERT_NE(array, nullptr);
  for (LONG i = 0; i < 3; ++i) {
    ComBstr text(std::to_wstring(i));
    ASSERT_EQ(SafeArrayPutElement(array, &i, text.Get()), S_OK);
  }
  // A bound is written as element count, then lower bound, so {2, 0} leaves indexes 0 and 1.
  SAFEARRAYBOUND smaller{2, 0};
  ASSERT_EQ(SafeArrayRedim(array, &smaller), S_OK);  // frees element 2
  SAFEARRAYBOUND larger{4, 0};
  ASSERT_EQ(SafeArrayRedim(array, &larger), S_OK);
  LONG index = 1;
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(array, &index, &out), S_OK);
  EXPECT_EQ(BstrView(out), L"1");
  SysFreeString(out);
  // Index 3 exists only since the array grew to 0..3. Added elements start out as null strings,
  // not as leftovers of the old contents.
  index = 3;
  ASSERT_EQ(SafeArrayGetElement(array, &index, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(ComSafeArray, TwoDimensionsAndBadTypes) {
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 0}};  // leftmost first: [1..2][0..2]
  SAFEARRAY* array = SafeArrayCreate(VT_R8, 2, bounds);
  ASSERT_NE(array, nullptr);
  LONG lower = 0, upper = 0;
  EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
  EXPECT_EQ(lower, 1);
  EXPECT_EQ(upper, 2);
  EXPECT_EQ(SafeArrayGetUBound(array, 2, &upper), S_OK);
  EXPECT_EQ(upper, 2);
  LONG indices[2] = {2, 2};  // rightmost dimension first
  double value = 2.5;
  EXPECT_EQ(SafeArrayPutElement(array, indices, &value), S_OK);
  double back = 0;
  EXPECT_EQ(SafeArrayGetElement(array, indices, &back), S_OK);
  EXPECT_EQ(back, 2.5);
  // 3 is above the upper bound of both dimensions, which is 2 in each case, so this index is
  // outside whichever way the pair is read.
  LONG outside[2] = {2, 3};
  EXPECT_EQ(SafeArrayGetElement(array, outside, &back), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  // Neither type is accepted as an element type here; creation reports that by returning null, as
  // there is no HRESULT to carry an error.
  EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_DECIMAL, 0, 1), nullptr);
}

}  // namespace
