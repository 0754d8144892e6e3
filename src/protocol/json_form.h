// JSON form of packets: the header object "h", the trailer object "t" with
// its receiver-list text, the member conventions of packet bodies (ids as
// their 32 characters, wide strings as UTF-8, addresses and session ids as
// text), the compact text form, and the table of packet kinds that have a
// JSON form. The mobile framing carries packets in this form.
//
// Wide strings are converted by explicit UTF-8 code, never by switching the
// process locale, so every function here may run on any thread at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "oxlib/address.h"
#include "oxlib/cipher.h"
#include "oxlib/guid.h"
#include "protocol/codec.h"
#include "protocol/pkg.h"

// ---- header and trailer ----

// Sets obj["h"] to {"cmd", "ver", "mark", "s", "r"} of the packet's header.
void PkgHeaderToJson(const PPkg& pkg, Json::Value& obj);
// Reads obj["h"] into the header with unsigned conversion (missing keys read
// 0); an absent or null "h" leaves the header unchanged.
void PkgHeaderFromJson(PPkg& pkg, const Json::Value& obj);

// Sets obj["t"] to {"wnd", "msg" (only when wnd != 0), "recver" (only when
// the list is not empty)} when the trailer is not empty; otherwise writes
// nothing. Route entries have no JSON form.
void PkgTrailerToJson(const PPkg& pkg, Json::Value& obj);
// Reads obj["t"]: "wnd", "msg" only when wnd != 0, and the receiver list from
// the "recver" text (replacing the list). An absent or null "t" reads nothing.
void PkgTrailerFromJson(PPkg& pkg, const Json::Value& obj);

// Reads a mobile frame's trailer text ({"t": {...}} or null) into the
// packet's trailer, which is emptied first; a text that does not parse leaves
// it empty. False when the text is nested beyond the JSON reader's limit:
// such a frame is refused, not read.
bool PkgTrailerFromText(PPkg& pkg, std::string_view text);

// ";" then each id followed by ";" ({12, 34} gives ";12;34;"); empty for an
// empty list. At most kMaxRecvers ids are written, as on the wire.
std::string PkgRecverText(std::span<const uint32_t> ids);
// Replaces `out` with the decimal numbers of `text` in order (duplicates
// kept): any non-digit separates numbers. Numbers above 4294967295 are
// skipped; at most kMaxRecvers ids are kept.
void PkgRecverFromText(std::string_view text, std::vector<uint32_t>& out);

// ---- member conventions ----
// The writers need `obj` to be an object or null.

// Wide text as a UTF-8 member; a text that does not convert is written "".
void JsonPutWide(Json::Value& obj, const char* key, std::wstring_view value);
// The member's UTF-8 text as wide text; "" when missing, not a text or not
// valid UTF-8.
std::wstring JsonWide(const Json::Value& obj, const char* key);
// A GUID as its 32 characters ("" when empty); reading accepts exactly 32
// characters and clears the GUID otherwise.
void JsonPutId32(Json::Value& obj, const char* key, const OxGuid& value);
void JsonGetId32(const Json::Value& obj, const char* key, OxGuid& value);
// An address in dotted or colon notation ("" for none); reading a text that
// is not a numeric address gives family none.
void JsonPutAddr(Json::Value& obj, const char* key, const OxAddr& value);
void JsonGetAddr(const Json::Value& obj, const char* key, OxAddr& value);
// A session id as its text form; a text that does not parse clears the id.
void JsonPutSid(Json::Value& obj, const char* key, const PkgSessionId& value);
void JsonGetSid(const Json::Value& obj, const char* key, PkgSessionId& value);
// Raw bytes as upper-case hex; reading takes exactly 2 * n hex digits and
// zeroes the bytes otherwise.
void JsonPutHex(Json::Value& obj, const char* key, const uint8_t* bytes, size_t n);
void JsonGetHex(const Json::Value& obj, const char* key, uint8_t* bytes, size_t n);

// ---- text form ----

// The compact text of `value` (no comments, no indentation, UTF-8 as is);
// with a key the text is zero-padded and AES-encrypted. False for an empty
// text or one longer than 52428800 bytes.
bool PkgJsonToText(const Json::Value& value, std::string& out, const AesKey* key = nullptr);
// Parses `text` (comments allowed), decrypting it first with a key. False,
// `out` null, when it does not decrypt or parse.
bool PkgJsonFromText(std::string_view text, Json::Value& out, const AesKey* key = nullptr);

// ---- packet kinds with a JSON form ----

// The JSON operations of one packet kind. The extension hooks are optional:
// a kind without them has no extension text.
struct PkgJsonOps {
  void (*to_json)(const PPkg& pkg, Json::Value& obj);
  void (*from_json)(PPkg& pkg, const Json::Value& obj);
  void (*ext_to_text)(const PPkg& pkg, std::string& text) = nullptr;
  void (*text_to_ext)(PPkg& pkg, std::string_view text) = nullptr;
};

// The operations of the packet's exact kind, or null when the kind has no
// JSON form (it must then not be converted).
const PkgJsonOps* PkgJsonOpsOf(const PPkg& pkg);

// Adds the body members of the packet's kind to `obj`; false, `obj`
// unchanged, when the kind has no JSON form or `obj` is neither an object
// nor null.
bool PkgBodyToJson(const PPkg& pkg, Json::Value& obj);
// Reads the body members; false, packet unchanged, when the kind has no JSON
// form or `obj` is not an object. Missing or mistyped members read as 0 or "".
bool PkgBodyFromJson(PPkg& pkg, const Json::Value& obj);

// The whole packet: "h", the body members and "t". False, `obj` unchanged,
// when the kind has no JSON form or `obj` is neither an object nor null.
bool PkgToJson(const PPkg& pkg, Json::Value& obj);
// Reads "h", the body members and "t"; false, packet unchanged, when the kind
// has no JSON form or `obj` is not an object.
bool PkgFromJson(PPkg& pkg, const Json::Value& obj);
