// Text conversion between the wide strings the node keeps in memory and the
// narrow strings the system, files and network use, plus the small string
// helpers (formatting, case, delimited lists, HTML escaping, random strings)
// that the protocol and the servers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Converts with the C library's multibyte-to-wide conversion under the current
// locale. Returns false, leaving `out` unchanged, when the input is empty or
// cannot be converted (under the C locale: any non-ASCII byte).
bool WideFromNarrow(std::string_view narrow, std::wstring& out);

// Converts with the C library's wide-to-multibyte conversion. Returns false,
// leaving `out` unchanged, when a character cannot be converted.
bool NarrowFromWide(std::wstring_view wide, std::string& out);

// Convenience forms: the converted text, or an empty string on failure
// (callers treat a failed conversion as empty text).
std::wstring ToWide(std::string_view narrow);
std::string ToNarrow(std::wstring_view wide);

// Characters the wide form of `narrow` needs plus 2, or 0 when it cannot be
// converted.
size_t WideBufferSize(std::string_view narrow);

// vswprintf into `buf` of `capacity` characters: the count written, or a
// negative value when it does not fit or the format fails.
int FormatW(wchar_t* buf, size_t capacity, const wchar_t* format, ...);

// vsnprintf into `buf` of `capacity` bytes (always terminated when capacity >
// 0): the count the full text needs, which may exceed what was stored.
int FormatA(char* buf, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Decimal wide text of `value`.
std::wstring UIntToWide(uint64_t value);

// In-place case conversion of each byte / character through the C library
// (wide characters outside the C locale's range are left unchanged).
void ToLower(std::string& text);
void ToUpper(std::string& text);
void ToUpperW(std::wstring& text);

// Splits `text` at `sep` into `out` (emptied first). A separator in the first
// position is skipped; empty fields between adjacent separators are kept; a
// trailing separator adds no empty field. An empty text gives an empty list.
void SplitString(std::string_view text, char sep, std::vector<std::string>& out);
void SplitString(std::wstring_view text, wchar_t sep, std::vector<std::wstring>& out);

// Reads the unsigned decimal numbers of a separated list such as ",3,15," into
// `out` (emptied first). Fields that are not numbers, and numbers above
// 4294967295, are skipped.
void ParseUIntList(std::string_view text, std::set<uint32_t>& out);

// The separator, then each number followed by the separator: {3, 15} with ','
// gives ",3,15,". An empty collection gives an empty text.
std::string JoinUIntList(const std::set<uint32_t>& numbers, char sep);
std::string JoinUIntList(std::span<const uint32_t> numbers, char sep);

// With `escape` false, returns `text` unchanged. With it true, doubles every
// backslash and replaces tab, LF, CR, blank, '"', '&', '\'', '<' and '>' with
// their HTML entities. The wide form also escapes U+00A9, U+00AE, U+00D7 and
// U+00F7.
std::string EscapeHtml(std::string_view text, bool escape);
std::wstring EscapeHtmlW(std::wstring_view text, bool escape);

// `length` characters drawn with rand() from "_0-9a-zA-Z_". Shares the C
// library generator, which the process entry seeds once.
std::string RandomString(size_t length);

// RandomString of a random length from 16 to 32.
std::string RandomToken();
