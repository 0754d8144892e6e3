// Wide/narrow text conversion and the shared string helpers.
#include "oxlib/text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

// The alphabet has 64 entries with '_' at both ends; ScaledRand(63) yields indexes 0 to 63, and
// index 63 is only reached at rand()'s maximum.
constexpr char kRandomAlphabet[] =
    "_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
static_assert(sizeof(kRandomAlphabet) - 1 == 64);

constexpr size_t kMinTokenLength = 16;
// ScaledRand(16) yields 0 to 16, so RandomToken lengths run from 16 to 32.
constexpr int kTokenLengthSpread = 16;

// The generator's scaling keeps the historical distribution: the last entry of
// a range is only reached when rand() returns its maximum.
int ScaledRand(int top) { return static_cast<int>(rand() / 2147483647.0 * top); }

// Tracing ",a,,b,": the leading ',' is skipped (start 1), then "a", then "" between the adjacent
// commas, then "b"; start reaches the size at the trailing ',', so no empty field follows.
template <typename Char>
void SplitImpl(std::basic_string_view<Char> text, Char sep,
               std::vector<std::basic_string<Char>>& out) {
  out.clear();
  if (text.empty()) return;
  size_t start = text.front() == sep ? 1 : 0;
  while (start < text.size()) {
    size_t pos = text.find(sep, start);
    if (pos == text.npos) {
      out.emplace_back(text.substr(start));
      return;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Elements are read as uint32_t in the range's own order, which is ascending for a set and the
// given order for a span.
template <typename Range>
std::string JoinImpl(const Range& numbers, char sep) {
  std::string out;
  if (numbers.empty()) return out;
  out.push_back(sep);
  for (uint32_t n : numbers) {
    out += std::to_string(n);
    out.push_back(sep);
  }
  return out;
}

// The entity for `c`, or null when `c` is kept as it is.
template <typename Char>
const char* BasicEntity(Char c) {
  // Backslash is doubled rather than turned into an entity; every returned value is a string
  // literal, so callers never free it.
  switch (c) {
    case '\\': return "\\\\";
    case '\t': return "&emsp;";
    case '\n': return "&#10;";
    case '\r': return "&#13;";
    case ' ': return "&nbsp;";
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

const char* WideOnlyEntity(wchar_t c) {
  switch (c) {
    case 0x00A9: return "&copy;";
    case 0x00AE: return "&reg;";
    case 0x00D7: return "&times;";
    case 0x00F7: return "&divide;";
    default: return nullptr;
  }
}

// The output starts with the input size reserved, a lower bound on its length. Entities are ASCII,
// so each byte is cast to Char as it is appended.
template <typename Char, typename Lookup>
std::basic_string<Char> EscapeImpl(std::basic_string_view<Char> text, Lookup lookup) {
  std::basic_string<Char> out;
  out.reserve(text.size());
  for (Char c : text) {
    const char* entity = lookup(c);
    if (entity == nullptr) {
      out.push_back(c);
      continue;
    }
    for (const char* p = entity; *p; ++p) out.push_back(static_cast<Char>(*p));
  }
  return out;
}

}  // namespace

// The copy gives mbstowcs a terminated string, which a string_view may lack. The first call only
// counts; the second may also write the terminator, and on success it returns exactly the counted
// characters.
bool WideFromNarrow(std::string_view narrow, std::wstring& out) {
  if (narrow.empty()) return false;
  std::string source(narrow);
  size_t needed = mbstowcs(nullptr, source.c_str(), 0);
  if (needed == static_cast<size_t>(-1)) return false;
  std::wstring result(needed, L'\0');
  if (mbstowcs(result.data(), source.c_str(), needed + 1) != needed) return false;
  out.swap(result);
  return true;
}

// An empty wide string needs 0 bytes and converts successfully to an empty text, whereas
// WideFromNarrow rejects empty input.
bool NarrowFromWide(std::wstring_view wide, std::string& out) {
  std::wstring source(wide);
  size_t needed = wcstombs(nullptr, source.c_str(), 0);
  if (needed == static_cast<size_t>(-1)) return false;
  std::string result(needed, '\0');
  if (wcstombs(result.data(), source.c_str(), needed + 1) != needed) return false;
  out.swap(result);
  return true;
}

std::wstring ToWide(std::string_view narrow) {
  std::wstring out;
  WideFromNarrow(narrow, out);
  return out;
}

std::string ToNarrow(std::wstring_view wide) {
  std::string out;
  NarrowFromWide(wide, out);
  return out;
}

size_t WideBufferSize(std::string_view narrow) {
  std::string source(narrow);
  size_t needed = mbstowcs(nullptr, source.c_str(), 0);
  return needed == static_cast<size_t>(-1) ? 0 : needed + 2;
}

int FormatW(wchar_t* buf, size_t capacity, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vswprintf(buf, capacity, format, args);
  va_end(args);
  return n;
}

int FormatA(char* buf, size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, capacity, format, args);
  va_end(args);
  return n;
}

std::wstring UIntToWide(uint64_t value) { return std::to_wstring(value); }

// Each char goes through unsigned char because tolower and toupper take only values representable
// as unsigned char, or EOF.
void ToLower(std::string& text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

void ToUpper(std::string& text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

// Only characters 0 to UCHAR_MAX are passed to toupper, the range it accepts; wchar_t can be
// signed, hence the lower bound.
void ToUpperW(std::wstring& text) {
  for (wchar_t& c : text) {
    if (c >= 0 && c <= UCHAR_MAX) c = static_cast<wchar_t>(toupper(static_cast<int>(c)));
  }
}

void SplitString(std::string_view text, char sep, std::vector<std::string>& out) {
  SplitImpl(text, sep, out);
}

void SplitString(std::wstring_view text, wchar_t sep, std::vector<std::wstring>& out) {
  SplitImpl(text, sep, out);
}

// Tracing ",3,15,": the leading ',' is skipped, 3 is read, ++p steps over ',', 15 is read, and ++p
// steps over the last ',' to the end. A field strtoul cannot read costs one character per pass.
void ParseUIntList(std::string_view text, std::set<uint32_t>& out) {
  out.clear();
  if (text.empty()) return;
  std::string source(text);
  const char* p = source.c_str();
  const char* end = p + source.size();
  // Only one leading non-digit is skipped; this also skips a leading sign or blank that strtoul
  // would otherwise accept.
  if (!isdigit(static_cast<unsigned char>(*p))) ++p;
  while (p < end) {
    char* after = nullptr;
    errno = 0;
    unsigned long value = strtoul(p, &after, 10);
    if (after != p) {
      // strtoul wraps negative input and saturates on overflow; neither is
      // an id, so such fields are dropped rather than stored truncated.
      if (errno != ERANGE && value <= UINT32_MAX) out.insert(static_cast<uint32_t>(value));
      p = after;
    }
    ++p;  // the separator
  }
}

std::string JoinUIntList(const std::set<uint32_t>& numbers, char sep) {
  return JoinImpl(numbers, sep);
}

std::string JoinUIntList(std::span<const uint32_t> numbers, char sep) {
  return JoinImpl(numbers, sep);
}

std::string EscapeHtml(std::string_view text, bool escape) {
  if (!escape) return std::string(text);
  return EscapeImpl(text, [](char c) { return BasicEntity(c); });
}

std::wstring EscapeHtmlW(std::wstring_view text, bool escape) {
  if (!escape) return std::wstring(text);
  return EscapeImpl(text, [](wchar_t c) {
    const char* entity = BasicEntity(c);
    return entity != nullptr ? entity : WideOnlyEntity(c);
  });
}

std::string RandomString(size_t length) {
  std::string out(length, '_');
  for (char& c : out) c = kRandomAlphabet[ScaledRand(63)];
  return out;
}

// The random length is between 16 and 32, computed as 16 plus a value from 0 to 16.
std::string RandomToken() {
  return RandomString(static_cast<size_t>(ScaledRand(kTokenLengthSpread)) + kMinTokenLength);
}
