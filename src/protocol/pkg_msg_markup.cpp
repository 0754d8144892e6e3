// Rich-text markup of text messages: writing, reading, changing and
// converting tags.
#include "protocol/pkg_msg_markup.h"

#include <algorithm>
#include <vector>

#include "oxlib/text.h"
#include "protocol/pkg_fields.h"

namespace {

struct Attr {
  const wchar_t* name;
  std::wstring value;
};

// Replaces every double quote with a blank; MsgTagSetPath relies on it too, so a changed path
// cannot end its value early either.
std::wstring Clean(std::wstring_view value) {
  std::wstring out(value);
  std::replace(out.begin(), out.end(), L'"', L' ');
  return out;
}

// `start` (e.g. L"<img"), then ` name="value"` per attribute, then '>'.
std::wstring BuildTag(std::wstring_view start, const std::vector<Attr>& attrs) {
  std::wstring out(start);
  // Attributes come out in vector order, and MsgTagToJson reads fields in that same order with a
  // forward-moving position. Changing the order here breaks reading unless the matching TagForm
  // changes too.
  for (const Attr& a : attrs) {
    out += L' ';
    out += a.name;
    out += L"=\"";
    out += Clean(a.value);
    out += L'"';
  }
  out += L'>';
  return out;
}

std::wstring Num(uint64_t v) { return UIntToWide(v); }

// Position of the '>' that ends the tag (outside quoted values), or npos.
size_t TagEnd(std::wstring_view tag) {
  bool quoted = false;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (tag[i] == L'"') quoted = !quoted;
    if (tag[i] == L'>' && !quoted) return i;
  }
  return std::wstring_view::npos;
}

// Range [begin, end) of the value of attribute `name` (a whole name: a blank
// in front), or false.
bool FindValue(std::wstring_view tag, std::wstring_view name, size_t& begin, size_t& end) {
  // The leading blank makes this match only a whole attribute name, so "id" does not hit "msgid",
  // unlike MsgTagAttr.
  std::wstring key = L" ";
  key += name;
  key += L"=\"";
  const size_t at = tag.find(key);
  if (at == std::wstring_view::npos) return false;
  begin = at + key.size();
  end = tag.find(L'"', begin);
  return end != std::wstring_view::npos;
}

bool ParseDecimal(std::wstring_view text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (wchar_t ch : text) {
    if (ch < L'0' || ch > L'9') return false;
    const uint64_t digit = static_cast<uint64_t>(ch - L'0');
    // Rejects a value above UINT64_MAX before it wraps. With v = 1844674407370955161, digit 6
    // gives a limit of 1844674407370955160, so it is refused. Digit 5 gives 1844674407370955161,
    // so it is accepted and the result is exactly UINT64_MAX.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

// Tells MsgTagToJson how to store an attribute: as a string, as a parsed decimal, or as a string
// with HTML entities removed.
enum class Form { kText, kNumber, kUnescaped };

// `attr` is the name searched in the tag; `key` is the member name in the JSON object.
struct Field {
  const wchar_t* attr;
  const char* key;
  Form form;
};

// `start` is the prefix FormOf matches. `fields` lists the attributes in the order they are
// written, which is also the order they are read.
struct TagForm {
  const wchar_t* start;
  const char* key;
  std::vector<Field> fields;
};

const TagForm& MentionForm() {
  // MsgAtTag writes msgid, not id. The "id" field is still found, because MsgTagAttr's plain
  // search matches inside "msgid".
  static const TagForm f{L"<at ", "at",
                         {{L"id", "id", Form::kText},
                          {L"uid", "uid", Form::kNumber},
                          {L"title", "title", Form::kUnescaped}}};
  return f;
}

const TagForm& PictureForm() {
  // dest and keeper are written but not listed, so conversion stops after src.
  static const TagForm f{L"<img", "img",
                         {{L"id", "id", Form::kText},
                          {L"title", "title", Form::kText},
                          {L"width", "width", Form::kNumber},
                          {L"height", "height", Form::kNumber},
                          {L"src", "src", Form::kText}}};
  return f;
}

// File and folder share the start; the folder adds cnt before ts.
TagForm MakeFileForm(bool folder) {
  TagForm f{L"<file", "file",
            {{L"id", "id", Form::kText},
             {L"name", "name", Form::kText},
             {L"title", "title", Form::kText},
             {L"size", "size", Form::kNumber},
             {L"upload", "upload", Form::kNumber},
             {L"ts", "ts", Form::kNumber},
             {L"path", "path", Form::kText}}};
  // Inserting at end() - 2 puts cnt before ts and path. The folder order becomes id, name, title,
  // size, upload, cnt, ts, path, matching MsgFileTag with cnt set.
  if (folder) f.fields.insert(f.fields.end() - 2, Field{L"cnt", "cnt", Form::kNumber});
  return f;
}

const TagForm& FileForm(bool folder) {
  // Both forms are built once on first use; C++ makes this static initialisation thread-safe.
  static const TagForm file = MakeFileForm(false);
  static const TagForm dir = MakeFileForm(true);
  return folder ? dir : file;
}

const TagForm& SoundForm() {
  static const TagForm f{L"<sound ", "sound",
                         {{L"id", "id", Form::kText},
                          {L"duration", "duration", Form::kNumber},
                          {L"size", "size", Form::kNumber},
                          {L"upload", "upload", Form::kNumber},
                          {L"path", "path", Form::kText}}};
  return f;
}

const TagForm* FormOf(std::wstring_view tag) {
  auto starts = [&](const wchar_t* s) { return tag.starts_with(s); };
  if (starts(MentionForm().start)) return &MentionForm();
  if (starts(PictureForm().start)) return &PictureForm();
  if (starts(SoundForm().start)) return &SoundForm();
  if (starts(FileForm(false).start)) {
    return &FileForm(tag.find(L" cnt=\"") != std::wstring_view::npos);
  }
  return nullptr;
}

struct Entity {
  const wchar_t* text;
  wchar_t ch;
};

// The first match in table order wins. A doubled backslash becomes one backslash.
constexpr Entity kEntities[] = {
    {L"\\\\", L'\\'},   {L"&emsp;", L'\t'}, {L"&#10;", L'\n'},     {L"&#13;", L'\r'},
    {L"&nbsp;", L' '},  {L"&quot;", L'"'},  {L"&amp;", L'&'},      {L"&apos;", L'\''},
    {L"&lt;", L'<'},    {L"&gt;", L'>'},    {L"&copy;", 0x00A9},   {L"&reg;", 0x00AE},
    {L"&times;", 0x00D7}, {L"&divide;", 0x00F7},
};

}  // namespace

// ---- writing ----

std::wstring MsgFontTag(std::wstring_view id) { return BuildTag(L"<font", {{L"id", std::wstring(id)}}); }

std::wstring MsgFaceTag(std::wstring_view id, std::wstring_view title) {
  return BuildTag(L"<face", {{L"id", std::wstring(id)}, {L"title", std::wstring(title)}});
}

std::wstring MsgAtTag(std::wstring_view msgid, uint32_t uid, std::wstring_view title) {
  return BuildTag(L"<at", {{L"msgid", std::wstring(msgid)},
                           {L"uid", Num(uid)},
                           {L"title", std::wstring(title)}});
}

std::wstring MsgImgTag(const MsgImgAttrs& a) {
  return BuildTag(L"<img", {{L"id", a.id},
                            {L"title", a.title},
                            {L"width", Num(a.width)},
                            {L"height", Num(a.height)},
                            {L"src", a.src},
                            {L"dest", a.dest},
                            {L"keeper", GuidToTextW(a.keeper)}});
}

std::wstring MsgFileTag(const MsgFileAttrs& a) {
  std::vector<Attr> attrs = {{L"id", a.id},
                             {L"name", a.name},
                             {L"title", a.title},
                             {L"size", Num(a.size)},
                             {L"upload", a.upload ? L"1" : L"0"}};
  if (a.cnt.has_value()) attrs.push_back({L"cnt", Num(*a.cnt)});
  attrs.push_back({L"ts", Num(a.ts)});
  attrs.push_back({L"path", a.path});
  return BuildTag(L"<file", attrs);
}

std::wstring MsgSoundTag(const MsgSoundAttrs& a) {
  return BuildTag(L"<sound", {{L"id", a.id},
                              {L"duration", Num(a.duration)},
                              {L"size", Num(a.size)},
                              {L"upload", a.upload ? L"1" : L"0"},
                              {L"path", a.path},
                              {L"keeper", GuidToTextW(a.keeper)}});
}

// ---- reading ----

bool MsgTagAttr(std::wstring_view tag, size_t& pos, std::wstring_view name, std::wstring& value) {
  // pos equal to the size is allowed; the find then simply fails.
  if (pos > tag.size()) return false;
  std::wstring key(name);
  key += L"=\"";
  const size_t at = tag.find(key, pos);
  if (at == std::wstring_view::npos) return false;
  const size_t begin = at + key.size();
  const size_t end = tag.find(L'"', begin);
  if (end == std::wstring_view::npos) return false;
  value.assign(tag.substr(begin, end - begin));
  // Moving past the closing quote means the next name is searched only after this value, so text
  // inside earlier values cannot match it.
  pos = end + 1;
  return true;
}

// ---- changes ----

bool MsgTagSetTs(std::wstring& tag, unsigned ts) {
  size_t begin = 0, end = 0;
  if (FindValue(tag, L"ts", begin, end)) {
    tag.replace(begin, end - begin, Num(ts));
    return true;
  }
  const size_t close = TagEnd(tag);
  if (close == std::wstring::npos) return false;
  // For example, `<img id="a">` with ts 7 becomes `<img id="a" ts="7">`.
  tag.insert(close, L" ts=\"" + Num(ts) + L"\"");
  return true;
}

bool MsgTagSetPath(std::wstring& tag, std::wstring_view path) {
  size_t begin = 0, end = 0;
  if (!FindValue(tag, L"path", begin, end)) return false;
  tag.replace(begin, end - begin, Clean(path));
  return true;
}

// ---- JSON ----

bool MsgTagToJson(std::wstring_view tag, Json::Value& out) {
  const TagForm* form = FormOf(tag);
  if (form == nullptr) return false;
  Json::Value obj(Json::objectValue);
  size_t pos = 0;
  std::wstring value;
  for (const Field& f : form->fields) {
    // A missing attribute or a bad number returns here. `out` is untouched because it is assigned
    // only after the loop.
    if (!MsgTagAttr(tag, pos, f.attr, value)) return false;
    uint64_t number = 0;
    switch (f.form) {
      case Form::kNumber:
        if (!ParseDecimal(value, number)) return false;
        obj[f.key] = Json::UInt64(number);
        break;
      case Form::kUnescaped:
        obj[f.key] = WideToUtf8(MsgUnescapeHtml(value));
        break;
      case Form::kText:
        obj[f.key] = WideToUtf8(value);
        break;
    }
  }
  out = Json::Value(Json::objectValue);
  out[form->key] = std::move(obj);
  return true;
}

std::wstring MsgUnescapeHtml(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const Entity* hit = nullptr;
    // Only a backslash or '&' can begin an entity, so other characters skip the table scan.
    if (text[i] == L'\\' || text[i] == L'&') {
      for (const Entity& e : kEntities) {
        if (text.substr(i).starts_with(e.text)) {
          hit = &e;
          break;
        }
      }
    }
    // An unknown sequence such as "&foo;" is copied one character at a time, unchanged.
    if (hit == nullptr) {
      out.push_back(text[i++]);
      continue;
    }
    out.push_back(hit->ch);
    // Skips the whole entity. For example, "a&amp;b" advances 5 past the '&' and yields "a&b".
    i += std::wstring_view(hit->text).size();
  }
  return out;
}
