// The rich-text markup inside text messages: tags for fonts, faces, mentions,
// pictures, files, folders and sounds embedded in plain text. A tag is its
// start ("<img", "<file", ...) followed by attributes written as a blank,
// the name, '=' and the value in double quotes, and ends with '>'. This
// module writes tags, reads their attributes, changes the "ts" and "path"
// attributes and converts tags to their JSON objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

#include "oxlib/guid.h"

// ---- writing ----
// Every double quote inside a value is written as a blank: a quote would end
// the value early for every reader.

std::wstring MsgFontTag(std::wstring_view id);
std::wstring MsgFaceTag(std::wstring_view id, std::wstring_view title);
// `title` is written as given (callers pass it entity-escaped).
std::wstring MsgAtTag(std::wstring_view msgid, uint32_t uid, std::wstring_view title);

struct MsgImgAttrs {
  std::wstring id;
  std::wstring title;
  uint32_t width = 0;
  uint32_t height = 0;
  std::wstring src;
  std::wstring dest;
  OxGuid keeper;
};
std::wstring MsgImgTag(const MsgImgAttrs& a);

// A file tag, or with `cnt` set a folder tag (cnt written before ts).
struct MsgFileAttrs {
  std::wstring id;
  std::wstring name;
  std::wstring title;
  uint64_t size = 0;
  bool upload = false;
  std::optional<uint32_t> cnt;
  uint8_t ts = 0;
  std::wstring path;
};
std::wstring MsgFileTag(const MsgFileAttrs& a);

struct MsgSoundAttrs {
  std::wstring id;
  uint32_t duration = 0;
  uint64_t size = 0;
  bool upload = false;
  std::wstring path;
  OxGuid keeper;
};
std::wstring MsgSoundTag(const MsgSoundAttrs& a);

// ---- reading ----

// Finds the first `name` followed by '=' and '"' at or after `pos`; the
// value runs to the next '"'. On success `value` holds it and `pos` moves
// past its closing quote. False, both unchanged, when there is none. The
// search is plain text: "id" also matches inside "msgid".
bool MsgTagAttr(std::wstring_view tag, size_t& pos, std::wstring_view name, std::wstring& value);

// ---- changes ----

// Replaces the value of the tag's ts attribute, or, without one, inserts
// ` ts="<ts>"` before the '>' that ends the tag. False, tag unchanged, when
// the tag has no end.
bool MsgTagSetTs(std::wstring& tag, unsigned ts);
// Replaces the value of the tag's path attribute; false, tag unchanged,
// when it has none.
bool MsgTagSetPath(std::wstring& tag, std::wstring_view path);

// ---- JSON ----

// Converts a mention, picture, file, folder or sound tag into
// {"at"|"img"|"file"|"sound": {...}} in `out`; the decimal attributes become
// numbers, the mention title loses its HTML entities. False, `out`
// unchanged, for another tag, a missing attribute (read in writing order) or
// a decimal attribute that is not a number.
bool MsgTagToJson(std::wstring_view tag, Json::Value& out);

// The inverse of EscapeHtmlW: entities and doubled backslashes back to their
// characters; anything else is kept.
std::wstring MsgUnescapeHtml(std::wstring_view text);
