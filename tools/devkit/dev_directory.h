// The small user directory of the development center: users with account,
// password and id, administrators, and organisations with their members,
// read from one JSON file. It decides the logins the center answers and the
// organisation list it feeds to the nodes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

#include "oxlib/digest.h"
#include "oxlib/guid.h"

namespace devkit {

struct DirUser {
  uint32_t id = 0;
  std::string account;
  std::string name;
  Sha256Digest pwd_digest{};  // only the digest is kept, never the password
};

struct DirOrg {
  OxGuid guid;
  std::string name;
  uint32_t admin = 0;
  std::vector<uint32_t> members;
};

class Directory {
 public:
  // Parses a document of the form
  //   {"users":  [{"id": 10001, "account": "alice", "password": "...", "name": "..."}],
  //    "admins": [{"id": 4294967000, "account": "root", "password": "..."}],
  //    "orgs":   [{"guid": "<32 hex>", "name": "...", "members": [10001, ...]}]}
  // User ids must be in the user range, administrator ids in the
  // administrator range, accounts unique and members known users. False with
  // a one-line reason in `error` otherwise.
  bool Load(const Json::Value& doc, std::string* error);
  // Reads the file (byte-order mark and comments allowed), then Load.
  bool LoadFile(const std::string& path, std::string* error);

  // The user or administrator with this account whose password digest is
  // `pwd_digest`; null when the account is unknown or the digest differs.
  const DirUser* CheckUser(const std::string& account, const uint8_t* pwd_digest) const;
  const DirUser* CheckAdmin(const std::string& account, const uint8_t* pwd_digest) const;
  // The user with this id, or null.
  const DirUser* FindUser(uint32_t id) const;

  const std::vector<DirOrg>& orgs() const { return orgs_; }
  size_t user_count() const { return users_.size(); }

 private:
  bool LoadAccounts(const Json::Value& list, bool admins, std::string* error);
  bool LoadOrgs(const Json::Value& list, std::string* error);

  std::map<uint32_t, DirUser> users_;           // by id
  std::map<std::string, uint32_t> accounts_;     // account -> user id
  std::map<std::string, DirUser> admins_;        // by account
  std::vector<DirOrg> orgs_;
};

// The digest a client sends for a password (SHA-256 of its UTF-8 text).
Sha256Digest PasswordDigest(const std::string& password);

}  // namespace devkit
