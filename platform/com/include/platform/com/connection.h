// Connection points: how an object calls back the sinks its clients hand it (events).
#pragma once

#include "platform/com/unknown.h"

// {B196B284-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// {B196B285-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IEnumConnectionPoints = {
    0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// {B196B286-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// {B196B287-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IEnumConnections = {
    0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// Declared ahead because the two interfaces name each other: a connection point returns its
// container, and the container hands out connection points.
struct IConnectionPointContainer;

// The enumerators are not offered (their methods are not declared); the other methods cross
// processes.
struct IEnumConnections : IUnknown {};
struct IEnumConnectionPoints : IUnknown {};

// Callers reach these methods by vtable slot, after those of IUnknown, so reordering or inserting
// one breaks callers and implementers built against the old order.
struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  // The sink arrives as a plain IUnknown, and the connection point queries it for the interface it
  // calls back. The cookie written here is what Unadvise needs to end this one connection.
  virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  // `riid` names the sink's interface, the one GetConnectionInterface reports, not
  // IID_IConnectionPoint. The caller releases the returned pointer.
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

WENDREL_COM_IID(IConnectionPoint, IID_IConnectionPoint)
WENDREL_COM_IID(IConnectionPointContainer, IID_IConnectionPointContainer)
WENDREL_COM_IID(IEnumConnections, IID_IEnumConnections)
WENDREL_COM_IID(IEnumConnectionPoints, IID_IEnumConnectionPoints)
