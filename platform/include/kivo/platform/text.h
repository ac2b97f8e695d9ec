// UTF-16 text helpers: conversion at the edges, bounded copies, printf-style formatting.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "kivo/platform/types.h"

namespace kivo::platform {

std::string ToUtf8(std::u16string_view s);
// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t c);
std::u16string ToUtf16(std::string_view s);
// The code point of the UTF-8 sequence at s[*pos], advancing *pos past it. A byte that starts no
// complete sequence gives U+FFFD and advances by one. No check for overlong forms or surrogates.
char32_t DecodeUtf8(std::string_view s, size_t* pos);
// The code points of UTF-8 text, decoded as DecodeUtf8 does.
std::u32string ToUtf32(std::string_view s);

// Length of a NUL-terminated UTF-16 string.
size_t U16Len(const char16_t* s);
// Bounded length: at most max characters are looked at.
size_t U16LenMax(const char16_t* s, size_t max);

// Copies src into dst[cap] with truncation; always NUL-terminates when cap > 0.
// Returns 0, or 266 (truncated) when src did not fit.
uint32_t U16Copy(char16_t* dst, size_t cap, std::u16string_view src);
inline uint32_t U16Copy(char16_t* dst, size_t cap, const char16_t* src) {
    return U16Copy(dst, cap, src ? std::u16string_view(src) : std::u16string_view());
}

int U16Compare(const char16_t* a, const char16_t* b);        // like wcscmp
int U16CompareNoCase(std::u16string_view a, std::u16string_view b);  // ASCII/Latin case folding

// printf-style formatting with a UTF-16 format, as the wide printf family does on Windows:
// %s and %ls take a const char16_t*, %hs and %S take a const char* (UTF-8); %c takes a char16_t
// (promoted to int); every other conversion (d i u x X o f e g p, with flags, width, precision and
// the h/l/ll/z length modifiers) behaves as in C. A null %s argument prints "(null)".
// Writes at most cap-1 characters plus a NUL into buf; returns the length written, or -1 when the
// result was cut (buf then holds the cut text).
int U16Printf(char16_t* buf, size_t cap, const char16_t* fmt, ...);
int U16VPrintf(char16_t* buf, size_t cap, const char16_t* fmt, va_list ap);
// The same into a std::u16string (no length limit).
std::u16string U16Format(const char16_t* fmt, ...);
std::u16string U16VFormat(const char16_t* fmt, va_list ap);

}  // namespace kivo::platform
