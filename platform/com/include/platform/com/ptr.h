// Owning holders: ComPtr<T> for interface pointers, ComBstr for BSTRs, ComVariant for VARIANTs.
// Each releases what it holds when it goes; `&holder` releases the old content and gives the
// address for an out parameter.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace platform::com {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference on `p`.
  ComPtr(T* p) : p_(p) {
    if (p_ != nullptr)
      p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) {
    if (other.p_ != nullptr)
      other.p_->AddRef();
    Reset();
    p_ = other.p_;
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != std::addressof(other)) {
      Reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ComPtr& operator=(T* p) { return *this = ComPtr(p); }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  operator T*() const { return p_; }

  // For out parameters: releases what is held first.
  T** operator&() {
    Reset();
    return &p_;
  }
  T** GetAddressOf() { return &p_; }

  void Reset() {
    if (p_ != nullptr)
      std::exchange(p_, nullptr)->Release();
  }
  // Takes over a reference the caller owns.
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(p_, nullptr); }

  // A new reference for an out parameter.
  HRESULT CopyTo(T** out) const {
    if (out == nullptr)
      return E_POINTER;
    *out = p_;
    if (p_ != nullptr)
      p_->AddRef();
    return S_OK;
  }

  // `holder.As(&other)`: the interface of the other holder's type.
  template <class U>
  HRESULT As(U** out) const {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    if (p_ == nullptr)
      return E_POINTER;
    return p_->QueryInterface(IidOf<U>(), reinterpret_cast<void**>(out));
  }
  HRESULT QueryInterface(REFIID riid, void** out) const {
    if (p_ == nullptr)
      return E_POINTER;
    return p_->QueryInterface(riid, out);
  }

 private:
  T* p_ = nullptr;
};

class ComBstr {
 public:
  ComBstr() = default;
  explicit ComBstr(const OLECHAR* text) : b_(SysAllocString(text)) {}
  explicit ComBstr(std::wstring_view text) : b_(BstrFromWide(text)) {}
  ComBstr(const ComBstr& other) : b_(Copy(other.b_)) {}
  ComBstr(ComBstr&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
  ~ComBstr() { SysFreeString(b_); }
  ComBstr& operator=(const ComBstr& other) {
    if (this != std::addressof(other))
      Attach(Copy(other.b_));
    return *this;
  }
  ComBstr& operator=(ComBstr&& other) noexcept {
    if (this != std::addressof(other))
      Attach(std::exchange(other.b_, nullptr));
    return *this;
  }

  static ComBstr FromUtf8(std::string_view text) {
    ComBstr b;
    b.b_ = BstrFromUtf8(text);
    return b;
  }

  BSTR Get() const { return b_; }
  operator BSTR() const { return b_; }
  BSTR* operator&() {
    Attach(nullptr);
    return &b_;
  }
  UINT Length() const { return SysStringLen(b_); }
  std::wstring_view View() const { return BstrView(b_); }
  std::string Utf8() const { return Utf8FromBstr(b_); }
  void Attach(BSTR b) {
    SysFreeString(b_);
    b_ = b;
  }
  BSTR Detach() { return std::exchange(b_, nullptr); }
  // A new copy for an out parameter.
  HRESULT CopyTo(BSTR* out) const {
    if (out == nullptr)
      return E_POINTER;
    *out = Copy(b_);
    return (*out == nullptr && b_ != nullptr) ? E_OUTOFMEMORY : S_OK;
  }

 private:
  static BSTR Copy(BSTR b) {
    return b == nullptr
               ? nullptr
               : SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b));
  }
  BSTR b_ = nullptr;
};

class ComVariant : public VARIANT {
 public:
  ComVariant() { VariantInit(this); }
  ComVariant(const VARIANT& other) {
    VariantInit(this);
    VariantCopy(this, &other);
  }
  ComVariant(const ComVariant& other) : ComVariant(static_cast<const VARIANT&>(other)) {}
  ComVariant(ComVariant&& other) noexcept : VARIANT(other) { VariantInit(&other); }
  explicit ComVariant(LONG value) {
    VariantInit(this);
    vt = VT_I4;
    lVal = value;
  }
  explicit ComVariant(bool value) {
    VariantInit(this);
    vt = VT_BOOL;
    boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  }
  explicit ComVariant(double value) {
    VariantInit(this);
    vt = VT_R8;
    dblVal = value;
  }
  explicit ComVariant(const OLECHAR* text) {
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = SysAllocString(text);
  }
  explicit ComVariant(std::wstring_view text) {
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = BstrFromWide(text);
  }
  ~ComVariant() { VariantClear(this); }
  ComVariant& operator=(const ComVariant& other) {
    if (this != std::addressof(other))
      VariantCopy(this, &other);
    return *this;
  }
  ComVariant& operator=(ComVariant&& other) noexcept {
    if (this != std::addressof(other)) {
      VariantClear(this);
      static_cast<VARIANT&>(*this) = other;
      VariantInit(&other);
    }
    return *this;
  }
  HRESULT Clear() { return VariantClear(this); }
  HRESULT ChangeType(VARTYPE type, USHORT flags = 0) {
    return VariantChangeType(this, this, flags, type);
  }
  // Moves the value into `out` (which must be empty or cleared) and leaves this one empty.
  HRESULT Detach(VARIANT* out) {
    if (out == nullptr)
      return E_POINTER;
    *out = *this;
    VariantInit(this);
    return S_OK;
  }
};

// The names of the COM server framework that system code knows them by.
template <class T>
using CComPtr = ComPtr<T>;
using CComBSTR = ComBstr;
using CComVariant = ComVariant;

}  // namespace platform::com
