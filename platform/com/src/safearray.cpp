// SAFEARRAY: a descriptor with the element type kept in front of it, and one block of elements.
// Index vectors and the stored bounds both list the rightmost dimension first; that dimension
// varies fastest in memory.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com/safearray.h"
#include "scalar_size.h"

namespace {

// Creates, copies, resizes and indexes SAFEARRAYs that live in two heap blocks: a descriptor with
// its element type in front, and the element data. Allocate makes both zeroed, and callers get a
// pointer to the inner descriptor, from which BlockOf steps back to the type. CopyElement and
// ReleaseElements carry the ownership rules of strings, interfaces and variants, and they rely on
// a zeroed slot owning nothing. The lock count holds off destruction and resizing, so data handed
// out by SafeArrayAccessData stays in place until the matching unaccess.
struct Block {
  VARTYPE vt;
  USHORT reserved[3];
  SAFEARRAY array;  // followed by cDims - 1 further bounds
};

// The descriptor must come from Allocate: the bytes in front of any other one are not a Block, and
// both the type lookup and the final free depend on them.
Block* BlockOf(SAFEARRAY* array) {
  return reinterpret_cast<Block*>(reinterpret_cast<char*>(array) - offsetof(Block, array));
}

ULONG ElementSize(VARTYPE vt) {
  if (std::size_t size = platform::com::internal::ScalarSize(vt); size != 0)
    return static_cast<ULONG>(size);
  switch (vt) {
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(IUnknown*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      // Zero marks a type that cannot be an element; Allocate refuses it.
      return 0;
  }
}

USHORT FeaturesOf(VARTYPE vt) {
  // These flags describe the array to its users. The functions here decide ownership by the stored
  // type instead, so the two must agree.
  USHORT f = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR)
    f |= FADF_BSTR;
  if (vt == VT_VARIANT)
    f |= FADF_VARIANT;
  if (vt == VT_UNKNOWN)
    f |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH)
    f |= FADF_DISPATCH;
  return f;
}

VARTYPE TypeOf(SAFEARRAY* array) {
  return BlockOf(array)->vt;
}

size_t ElementCount(const SAFEARRAY* array) {
  // A dimension of zero elements makes the whole product zero. Allocate has already checked that
  // the product fits.
  size_t total = 1;
  for (USHORT d = 0; d < array->cDims; ++d)
    total *= array->rgsabound[d].cElements;
  return total;
}

// Frees what `count` elements from `first` own and zeroes them.
void ReleaseElements(SAFEARRAY* array, size_t first, size_t count) {
  VARTYPE vt = TypeOf(array);
  char* base = static_cast<char*>(array->pvData) + first * array->cbElements;
  for (size_t i = 0; i < count; ++i) {
    void* element = base + i * array->cbElements;
    if (vt == VT_BSTR) {
      // A zeroed slot holds a null BSTR, which SysFreeString accepts.
      SysFreeString(*static_cast<BSTR*>(element));
    } else if (vt == VT_VARIANT) {
      VariantClear(static_cast<VARIANT*>(element));
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      if (auto* unk = *static_cast<IUnknown**>(element))
        unk->Release();
    }
  }
  // Zeroing keeps a later release of the same slots from freeing their contents twice.
  std::memset(base, 0, count * array->cbElements);
}

// Copies one element from `from` into the zeroed slot `to` of an array of type `vt`.
HRESULT CopyElement(VARTYPE vt, const void* from, void* to, ULONG size) {
  if (vt == VT_BSTR) {
    BSTR source = *static_cast<const BSTR*>(from);
    // Leaves `to` untouched, which is why the slot has to be zeroed beforehand.
    if (source == nullptr)
      return S_OK;
    // Copying by byte length keeps embedded nulls and odd lengths that a copy up to the terminator
    // would lose.
    BSTR copy =
        SysAllocStringByteLen(reinterpret_cast<const char*>(source), SysStringByteLen(source));
    if (copy == nullptr)
      return E_OUTOFMEMORY;
    *static_cast<BSTR*>(to) = copy;
    return S_OK;
  }
  if (vt == VT_VARIANT) {
    // VariantCopy clears its destination first, so the slot must already be a valid VARIANT.
    VariantInit(static_cast<VARIANT*>(to));
    return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
  }
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    IUnknown* unk = *static_cast<IUnknown* const*>(from);
    if (unk != nullptr)
      unk->AddRef();
    *static_cast<IUnknown**>(to) = unk;
    return S_OK;
  }
  std::memcpy(to, from, size);
  return S_OK;
}

SAFEARRAY* Allocate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* stored_bounds) {
  ULONG size = ElementSize(vt);
  // The limit of 64 matches the buffer in SafeArrayCreate.
  if (size == 0 || dims == 0 || dims > 64)
    return nullptr;
  // The Block already has room for one bound, so the size is counted from the start of rgsabound:
  // two dimensions need two bounds, not three.
  size_t descriptor =
      offsetof(Block, array) + offsetof(SAFEARRAY, rgsabound) + dims * sizeof(SAFEARRAYBOUND);
  auto* block = static_cast<Block*>(std::calloc(1, descriptor));
  if (block == nullptr)
    return nullptr;
  block->vt = vt;
  SAFEARRAY* array = &block->array;
  array->cDims = static_cast<USHORT>(dims);
  array->fFeatures = FeaturesOf(vt);
  array->cbElements = size;
  size_t total = 1;
  for (UINT d = 0; d < dims; ++d) {
    array->rgsabound[d] = stored_bounds[d];
    ULONG n = stored_bounds[d].cElements;
    // Dividing instead of multiplying keeps the test itself from overflowing. It covers the size
    // in bytes, not just the element count.
    if (n != 0 && total > std::numeric_limits<size_t>::max() / n / size) {
      std::free(block);
      return nullptr;
    }
    total *= n;
  }
  // An array without elements keeps a null pvData. Otherwise calloc supplies null strings, null
  // interfaces and VT_EMPTY variants.
  if (total > 0) {
    array->pvData = std::calloc(total, size);
    if (array->pvData == nullptr) {
      std::free(block);
      return nullptr;
    }
  }
  return array;
}

HRESULT ElementOffset(SAFEARRAY* array, const LONG* indices, size_t* offset) {
  if (indices == nullptr)
    return E_INVALIDARG;
  // With stored bounds of 4 and 3 elements from 0, indices {1, 2} give 1 + 2 * 4 = 9, which is
  // byte 36 for 4-byte elements.
  size_t position = 0, stride = 1;
  for (USHORT d = 0; d < array->cDims; ++d) {
    const SAFEARRAYBOUND& bound = array->rgsabound[d];
    // The subtraction is done in 64 bits because a large index minus a negative lower bound can
    // exceed a LONG.
    LONGLONG i = static_cast<LONGLONG>(indices[d]) - bound.lLbound;
    if (i < 0 || i >= static_cast<LONGLONG>(bound.cElements))
      return DISP_E_BADINDEX;
    position += static_cast<size_t>(i) * stride;
    stride *= bound.cElements;
  }
  *offset = position * array->cbElements;
  return S_OK;
}

HRESULT BoundOf(SAFEARRAY* array, UINT dim, const SAFEARRAYBOUND** bound) {
  if (array == nullptr)
    return E_INVALIDARG;
  // Dimensions are numbered from 1 at the leftmost, which is stored last: of two, dimension 1 is
  // rgsabound[1].
  if (dim == 0 || dim > array->cDims)
    return DISP_E_BADINDEX;
  *bound = &array->rgsabound[array->cDims - dim];
  return S_OK;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (bounds == nullptr || dims == 0 || dims > 64)
    return nullptr;
  SAFEARRAYBOUND stored[64];
  // Callers list the leftmost dimension first, so the order is reversed for storage.
  for (UINT d = 0; d < dims; ++d)
    stored[d] = bounds[dims - 1 - d];
  return Allocate(vt, dims, stored);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG elements) {
  SAFEARRAYBOUND bound{elements, lower_bound};
  return Allocate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr)
    return S_OK;
  // Refusing here leaves the array whole; the caller still owns it and can retry after unlocking.
  if (array->cLocks > 0)
    return DISP_E_ARRAYISLOCKED;
  if (array->pvData != nullptr) {
    ReleaseElements(array, 0, ElementCount(array));
    std::free(array->pvData);
  }
  std::free(BlockOf(array));
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) {
  if (copy == nullptr)
    return E_INVALIDARG;
  *copy = nullptr;
  if (source == nullptr)
    return S_OK;
  VARTYPE vt = TypeOf(source);
  // The bounds are already in stored order, so they go to Allocate directly and not through
  // SafeArrayCreate, which would reverse them.
  SAFEARRAY* out = Allocate(vt, source->cDims, source->rgsabound);
  if (out == nullptr)
    return E_OUTOFMEMORY;
  size_t count = ElementCount(source);
  for (size_t i = 0; i < count; ++i) {
    HRESULT hr =
        CopyElement(vt, static_cast<char*>(source->pvData) + i * source->cbElements,
                    static_cast<char*>(out->pvData) + i * out->cbElements, source->cbElements);
    if (FAILED(hr)) {
      // Slots not yet filled are still zero, so destroying the partial copy frees just what was
      // copied.
      SafeArrayDestroy(out);
      return hr;
    }
  }
  *copy = out;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) {
  return array == nullptr ? 0 : array->cDims;
}

UINT SafeArrayGetElemsize(SAFEARRAY* array) {
  return array == nullptr ? 0 : array->cbElements;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* lower_bound) {
  const SAFEARRAYBOUND* bound = nullptr;
  if (lower_bound == nullptr)
    return E_INVALIDARG;
  HRESULT hr = BoundOf(array, dim, &bound);
  if (FAILED(hr))
    return hr;
  *lower_bound = bound->lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* upper_bound) {
  const SAFEARRAYBOUND* bound = nullptr;
  if (upper_bound == nullptr)
    return E_INVALIDARG;
  // Lower bound 1 with 5 elements gives 5. An empty dimension gives one less than its lower bound.
  HRESULT hr = BoundOf(array, dim, &bound);
  if (FAILED(hr))
    return hr;
  *upper_bound = static_cast<LONG>(static_cast<LONGLONG>(bound->lLbound) + bound->cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
  if (array == nullptr || vt == nullptr)
    return E_INVALIDARG;
  *vt = TypeOf(array);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value) {
  if (array == nullptr || value == nullptr)
    return E_INVALIDARG;
  size_t offset = 0;
  HRESULT hr = ElementOffset(array, indices, &offset);
  if (FAILED(hr))
    return hr;
  VARTYPE vt = TypeOf(array);
  // CopyElement writes nothing for a null string, so the caller's variable is cleared first. A
  // VARIANT needs no clearing here, as CopyElement initializes it.
  if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH)
    std::memset(value, 0, array->cbElements);
  return CopyElement(vt, static_cast<char*>(array->pvData) + offset, value, array->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value) {
  if (array == nullptr)
    return E_INVALIDARG;
  size_t offset = 0;
  HRESULT hr = ElementOffset(array, indices, &offset);
  if (FAILED(hr))
    return hr;
  VARTYPE vt = TypeOf(array);
  char* slot = static_cast<char*>(array->pvData) + offset;
  // A BSTR or an interface pointer is passed itself; every other type by its address.
  BSTR bstr = static_cast<BSTR>(value);
  IUnknown* unk = static_cast<IUnknown*>(value);
  const void* from = value;
  // A null string or interface is a valid value to store, because `from` then points at the local
  // variable; for other types null is an error.
  if (vt == VT_BSTR)
    from = &bstr;
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH)
    from = &unk;
  if (from == nullptr)
    return E_INVALIDARG;
  // Build the copy first so that a failure leaves the old element in place.
  alignas(VARIANT) char fresh[sizeof(VARIANT)] = {};
  hr = CopyElement(vt, from, fresh, array->cbElements);
  if (FAILED(hr))
    return hr;
  // The new reference was taken before this release, so storing the pointer already in the slot
  // cannot drop its last reference.
  ReleaseElements(array, offset / array->cbElements, 1);
  // Moves ownership from `fresh` into the slot, so `fresh` must not be released afterwards.
  std::memcpy(slot, fresh, array->cbElements);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* array) {
  if (array == nullptr)
    return E_INVALIDARG;
  // The count stops at 65535 and the call fails instead of going further.
  if (array->cLocks == 0xFFFF)
    return E_UNEXPECTED;
  ++array->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
  if (array == nullptr)
    return E_INVALIDARG;
  if (array->cLocks == 0)
    return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr)
    return E_INVALIDARG;
  // Each successful call needs one SafeArrayUnaccessData. The data pointer is null for an array
  // without elements.
  HRESULT hr = SafeArrayLock(array);
  if (FAILED(hr))
    return hr;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  return SafeArrayUnlock(array);
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, LONG* indices, void** element) {
  if (array == nullptr || element == nullptr)
    return E_INVALIDARG;
  // No lock is taken, so the returned pointer lasts only until the array is resized or destroyed.
  size_t offset = 0;
  HRESULT hr = ElementOffset(array, indices, &offset);
  if (FAILED(hr))
    return hr;
  *element = static_cast<char*>(array->pvData) + offset;
  return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* new_bound) {
  if (array == nullptr || new_bound == nullptr)
    return E_INVALIDARG;
  if (array->cLocks > 0)
    return DISP_E_ARRAYISLOCKED;
  // Only the slowest dimension (the leftmost, stored last) can change in place.
  SAFEARRAYBOUND& last = array->rgsabound[array->cDims - 1];
  size_t old_count = ElementCount(array);
  // A slice is the elements under one index of the slowest dimension. Stored bounds {4, 3} resized
  // to 5 give a slice of 4 and go from 12 to 20 elements, with the first 12 at their old offsets.
  size_t slice = 1;
  for (USHORT d = 0; d + 1 < array->cDims; ++d)
    slice *= array->rgsabound[d].cElements;
  size_t new_count = slice * new_bound->cElements;
  // The cut-off elements must release what they own before realloc discards their slots.
  if (new_count < old_count)
    ReleaseElements(array, new_count, old_count - new_count);
  void* data =
      new_count == 0 ? nullptr : std::realloc(array->pvData, new_count * array->cbElements);
  if (new_count != 0 && data == nullptr)
    return E_OUTOFMEMORY;
  if (new_count == 0)
    std::free(array->pvData);
  // realloc leaves the added part undefined, and those slots must be zero before anything reads or
  // releases them.
  if (new_count > old_count) {
    std::memset(static_cast<char*>(data) + old_count * array->cbElements, 0,
                (new_count - old_count) * array->cbElements);
  }
  array->pvData = data;
  // Takes the new lower bound along with the new count.
  last = *new_bound;
  return S_OK;
}
