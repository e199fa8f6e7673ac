// The COM identities of the four subprovider classes, as their modules register them and their
// providers create them.
#pragma once

#include "platform/com/guid.h"

namespace subproviders {

// KiVell: CKWO_TestSuiteConfig.
// {EFFBD51D-27ED-4d12-8231-B3FAA1D48AA7}
inline constexpr CLSID CLSID_KiVellImpl = {
    0xEFFBD51D, 0x27ED, 0x4D12, {0x82, 0x31, 0xB3, 0xFA, 0xA1, 0xD4, 0x8A, 0xA7}};
// {CBBEF8C0-F9A7-419E-8EE0-9D7641F673FA}
inline constexpr GUID APPID_KiVell = {
    0xCBBEF8C0, 0xF9A7, 0x419E, {0x8E, 0xE0, 0x9D, 0x76, 0x41, 0xF6, 0x73, 0xFA}};
// The versioned ProgID is the version-independent one on the next line plus a version suffix, here
// "KiVell.KiVellImpl" and ".1.01". Nothing derives one from the other, so a changed name has to be
// changed in both.
inline constexpr const char* kKiVellProgId = "KiVell.KiVellImpl.1.01";
// Registration gives the class this name as well as the versioned one, so code that uses it need
// not change when the suffix does.
inline constexpr const char* kKiVellViProgId = "KiVell.KiVellImpl";

// KiBorq: CKWO_TestManager.
// {FF6684CD-087C-4929-B72B-2C63470C677D}
inline constexpr CLSID CLSID_KiBorqImpl = {
    0xFF6684CD, 0x087C, 0x4929, {0xB7, 0x2B, 0x2C, 0x63, 0x47, 0x0C, 0x67, 0x7D}};
// {A9372FF7-C217-487C-AE35-3B9E86003E80}
inline constexpr GUID APPID_KiBorq = {
    0xA9372FF7, 0xC217, 0x487C, {0xAE, 0x35, 0x3B, 0x9E, 0x86, 0x00, 0x3E, 0x80}};
// The suffix here is 1.02 while the other three classes carry 1.01, so the four versions cannot be
// folded into one shared constant.
inline constexpr const char* kKiBorqProgId = "KiBorq.KiBorqImpl.1.02";
inline constexpr const char* kKiBorqViProgId = "KiBorq.KiBorqImpl";

// KiTrop: CKWO_TestInfo.
// {0B5956ED-B34D-4de1-8783-840C8786A874}
inline constexpr CLSID CLSID_KiTropImpl = {
    0x0B5956ED, 0xB34D, 0x4DE1, {0x87, 0x83, 0x84, 0x0C, 0x87, 0x86, 0xA8, 0x74}};
// {18E645E1-9FC2-4EE9-BFC3-97C62B89E2DA}
inline constexpr GUID APPID_KiTrop = {
    0x18E645E1, 0x9FC2, 0x4EE9, {0xBF, 0xC3, 0x97, 0xC6, 0x2B, 0x89, 0xE2, 0xDA}};
// Each ProgID pair belongs to the CLSID of its own block; a pair moved to another block would name
// the wrong class.
inline constexpr const char* kKiTropProgId = "KiTrop.KiTropImpl.1.01";
inline constexpr const char* kKiTropViProgId = "KiTrop.KiTropImpl";

// KiGant: CKWO_TestSuite.
// {ABCB38E9-EE96-44f2-8982-3867986DBFEC}
inline constexpr CLSID CLSID_KiGantImpl = {
    0xABCB38E9, 0xEE96, 0x44F2, {0x89, 0x82, 0x38, 0x67, 0x98, 0x6D, 0xBF, 0xEC}};
// {42D24CA0-25A9-4AD3-A034-C895C45C4CC9}
inline constexpr GUID APPID_KiGant = {
    0x42D24CA0, 0x25A9, 0x4AD3, {0xA0, 0x34, 0xC8, 0x95, 0xC4, 0x5C, 0x4C, 0xC9}};
inline constexpr const char* kKiGantProgId = "KiGant.KiGantImpl.1.01";
// As with the other pairs, this is the versioned text cut before ".1.01".
inline constexpr const char* kKiGantViProgId = "KiGant.KiGantImpl";

}  // namespace subproviders
