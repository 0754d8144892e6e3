// A user's personal content items (mails, shared files and their users,
// pictures, check marks, common items such as notes and reminders) and the
// two packets that list and change them. The node forwards these packets
// undecoded; the classes exist so that test peers and tools agree on the
// layout. The same item travels in slightly different forms in a list and in
// a change, so each item's Fields takes the form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/pkg_session.h"

// Content types.
inline constexpr uint8_t kContentEMail = 2;
inline constexpr uint8_t kContentShareFile = 4;
inline constexpr uint8_t kContentShareFileUser = 5;
inline constexpr uint8_t kContentUserPic = 9;
inline constexpr uint8_t kContentUserPicAlt = 10;
inline constexpr uint8_t kContentChk = 20;
// Types carried as a UserContentCommon record.
inline bool IsCommonContent(uint8_t t) { return t == 6 || t == 8 || t == 16 || t == 19; }

// How an item travels: inside a content list, or as the item of a change.
enum class ContentForm { kList, kModify };

// Every content item starts with its type and version.
struct UserContent_Type {
  uint8_t type = 0;
  uint8_t ver = 1;
};

// A check mark. The list form carries the type and version bytes first.
struct UserContentChk : UserContent_Type {
  UserContentChk() { type = kContentChk; }
  uint32_t f1 = 0;
  uint8_t f2 = 0;
  uint32_t f3 = 0;
  uint8_t f4 = 0;
  uint16_t f5 = 0;
  OxGuid guid;

  template <class Io>
  void Fields(Io& io, ContentForm form) {
    if (form == ContentForm::kList) {
      io.U8(type);
      io.U8(ver);
    }
    io.U32(f1);
    io.U8(f2);
    io.U32(f3);
    io.U8(f4);
    io.U16(f5);
    io.Id32(guid);
  }
};

// A shared file. The change form names the owner and the file's GUID first.
struct UserContent_ShareFile : UserContent_Type {
  UserContent_ShareFile() { type = kContentShareFile; }
  uint32_t owner = 0;  // change form only
  OxGuid guid;         // change form only
  std::wstring name;
  uint64_t size = 0;
  uint64_t time = 0;

  template <class Io>
  void Fields(Io& io, ContentForm form) {
    if (form == ContentForm::kModify) {
      io.U32(owner);
      io.Id32(guid);
    }
    io.WStr(name);
    io.U64(size);
    io.U64(time);
  }
};

// A user a file is shared with (list form only).
struct UserContent_ShareFileUser : UserContent_Type {
  UserContent_ShareFileUser() { type = kContentShareFileUser; }
  uint32_t f1 = 0;
  uint32_t f2 = 0;

  template <class Io>
  void Fields(Io& io, ContentForm) {
    io.U32(f1);
    io.U32(f2);
  }
};

// A mail address entry. The list form carries its id first.
struct UserContent_EMail : UserContent_Type {
  UserContent_EMail() { type = kContentEMail; }
  uint32_t id = 0;  // list form only
  std::wstring f2;
  std::wstring f3;
  std::string f4;
  std::wstring f5;
  uint16_t f6 = 0;
  uint8_t f7 = 0;

  template <class Io>
  void Fields(Io& io, ContentForm form) {
    if (form == ContentForm::kList) io.U32(id);
    io.WStr(f2);
    io.WStr(f3);
    io.Str(f4);
    io.WStr(f5);
    io.U16(f6);
    io.U8(f7);
  }
};

// A user picture (change form only).
struct UserContent_UserPic : UserContent_Type {
  UserContent_UserPic() { type = kContentUserPic; }
  OxGuid guid;
  uint32_t f2 = 0;

  template <class Io>
  void Fields(Io& io, ContentForm) {
    io.Id32(guid);
    io.U32(f2);
  }
};

// The common record of types 6, 8, 16 and 19 (change form only; the
// administration packets carry it too).
struct UserContentCommon : UserContent_Type {
  uint16_t mask = 0;
  OxGuid guid;
  uint32_t rowid = 0;
  uint32_t sender = 0;
  uint32_t sendt = 0;
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t alarm = 0;
  uint32_t repeat = 0;
  std::wstring title;
  std::string unread;
  std::string unsign;

  template <class Io>
  void Fields(Io& io, ContentForm = ContentForm::kModify) {
    io.U16(mask);
    io.Id32(guid);
    io.U32(rowid);
    io.U32(sender);
    io.U32(sendt);
    io.U32(begin);
    io.U32(end);
    io.U32(alarm);
    io.U32(repeat);
    io.WStr(title);
    io.Str(unread);
    io.Str(unsign);
  }
};

// A page of one type of a user's content items. Only types 20, 4, 5 and 2
// carry items; for other types the count travels alone.
class PcsPkg_Online_ContentList : public PkgFieldsKind<PcsPkg_Online_ContentList, 38, 1> {
 public:
  PcsPkg_Online_ContentList() = default;
  uint32_t f1 = 0;
  uint8_t type = 0;
  uint8_t f3 = 0;
  uint16_t f4 = 0;
  std::string f5;
  uint32_t f6 = 0;
  uint32_t f7 = 0;
  uint16_t bare_count = 0;  // the count of a type without items
  std::vector<UserContentChk> checks;
  std::vector<UserContent_ShareFile> files;
  std::vector<UserContent_ShareFileUser> file_users;
  std::vector<UserContent_EMail> mails;

  template <class Io>
  void Fields(Io& io) {
    io.U32(f1);
    io.U8(type);
    io.U8(f3);
    io.U16(f4);
    io.Str(f5);
    io.U32(f6);
    io.U32(f7);
    switch (type) {
      case kContentChk: return Items(io, checks);
      case kContentShareFile: return Items(io, files);
      case kContentShareFileUser: return Items(io, file_users);
      case kContentEMail: return Items(io, mails);
      default: io.U16(bare_count);
    }
  }

 private:
  template <class Io, class T>
  void Items(Io& io, std::vector<T>& v) {
    PkgList<uint16_t>(io, v, [](Io& i, T& e) { e.Fields(i, ContentForm::kList); });
  }
};

// A change of one content item for a list of users.
class PcsPkg_Online_ContentModify : public PkgFieldsKind<PcsPkg_Online_ContentModify, 37, 1> {
 public:
  PcsPkg_Online_ContentModify() = default;
  uint8_t f1 = 0;
  uint8_t f2 = 0;
  std::vector<uint32_t> users;
  uint8_t type = 0;
  uint8_t f5 = 0;
  // The item, by `type`; the others stay unused.
  UserContentCommon common;
  UserContent_EMail mail;
  UserContentChk check;
  UserContent_ShareFile file;
  UserContent_UserPic pic;

  template <class Io>
  void Fields(Io& io) {
    io.U8(f1);
    io.U8(f2);
    PkgList<uint32_t>(io, users, [](Io& i, uint32_t& u) { i.U32(u); });
    io.U8(type);
    io.U8(f5);
    constexpr ContentForm kForm = ContentForm::kModify;
    if (IsCommonContent(type)) common.Fields(io, kForm);
    else if (type == kContentEMail) mail.Fields(io, kForm);
    else if (type == kContentChk) check.Fields(io, kForm);
    else if (type == kContentShareFile) file.Fields(io, kForm);
    else if (type == kContentUserPic || type == kContentUserPicAlt) pic.Fields(io, kForm);
  }
};
