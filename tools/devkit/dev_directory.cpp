// Development directory: JSON parsing and login checks.
#include "devkit/dev_directory.h"

#include <cstring>
#include <set>

#include "node/socket/route_ids.h"
#include "oxlib/fs.h"
#include "oxlib/text.h"

namespace devkit {

// Reads the development directory from JSON and answers login checks by comparing password
// digests. Load empties every table, then parses users, administrators and organisations in that
// order, because organisation members are looked up among the users already read. The first bad
// entry stops loading with a one-line reason, and the tables keep whatever was read before it.
// CheckUser goes from account to id to user; CheckAdmin looks the account up directly.
Sha256Digest PasswordDigest(const std::string& password) { return Sha256(password); }

namespace {

// A JSON number that fits an unsigned 32-bit id, else 0.
uint32_t IdOf(const Json::Value& v) {
  // Negative numbers are turned away before asUInt64, so the unsigned read never sees one;
  // 4294967296 also gives 0, which then meets the range check in LoadAccounts.
  if (!v.isIntegral()) return 0;
  if (v.isInt64() && v.asInt64() < 0) return 0;
  uint64_t n = v.asUInt64();
  return n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

std::string TextOf(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

bool DigestMatches(const DirUser& u, const uint8_t* digest) {
  // Compares the whole digest length, so `digest` must point to at least that many bytes.
  return std::memcmp(u.pwd_digest.data(), digest, u.pwd_digest.size()) == 0;
}

}  // namespace

bool Directory::LoadAccounts(const Json::Value& list, bool admins, std::string* error) {
  // A missing list counts as an empty one.
  if (list.isNull()) return true;
  if (!list.isArray()) {
    *error = admins ? "\"admins\" is not a list" : "\"users\" is not a list";
    return false;
  }
  for (const Json::Value& item : list) {
    DirUser u;
    u.id = IdOf(item["id"]);
    u.account = TextOf(item["account"]);
    u.name = TextOf(item["name"]);
    // The password must be a JSON string and the account non-empty; only its digest is kept.
    if (!item["password"].isString() || u.account.empty()) {
      *error = "an entry without \"account\" or \"password\"";
      return false;
    }
    u.pwd_digest = PasswordDigest(item["password"].asString());
    const bool id_ok = admins ? route::IsAdminId(u.id) : route::IsUserId(u.id);
    if (!id_ok) {
      *error = "account '" + u.account + "': id " + item["id"].toStyledString().substr(0, 20) +
               (admins ? " is not an administrator id (4294957296 to 4294967293)"
                       : " is not a user id (10000 to 4294957295)");
      return false;
    }
    // Accounts must be unique across users and administrators together; the id is checked against
    // the user ids read so far.
    if (accounts_.count(u.account) || admins_.count(u.account) || users_.count(u.id)) {
      *error = "account '" + u.account + "' or its id appears twice";
      return false;
    }
    if (admins) {
      admins_.emplace(u.account, u);
    } else {
      accounts_.emplace(u.account, u.id);
      users_.emplace(u.id, u);
    }
  }
  return true;
}

bool Directory::LoadOrgs(const Json::Value& list, std::string* error) {
  if (list.isNull()) return true;
  if (!list.isArray()) {
    *error = "\"orgs\" is not a list";
    return false;
  }
  // Derived identifiers count too: two organisations with the same name and no "guid" get the same
  // MD5 identifier and fail as duplicates.
  std::set<OxGuid> seen;
  for (const Json::Value& item : list) {
    DirOrg org;
    org.name = TextOf(item["name"]);
    std::string guid = TextOf(item["guid"]);
    // An organisation without an identifier gets one derived from its name,
    // so that restarting the center keeps the nodes' cached files valid.
    if (guid.empty()) {
      org.guid = GuidFromMd5(org.name.data(), org.name.size());
    } else if (!GuidFromText(org.guid, guid)) {
      *error = "organisation '" + org.name + "': \"guid\" is not 32 hexadecimal digits";
      return false;
    }
    if (!seen.insert(org.guid).second) {
      *error = "organisation '" + org.name + "' appears twice";
      return false;
    }
    // A missing "members" is null and yields no members.
    for (const Json::Value& m : item["members"]) {
      uint32_t id = IdOf(m);
      if (!users_.count(id)) {
        *error = "organisation '" + org.name + "': member " + m.toStyledString().substr(0, 20) +
                 " is not a user of the directory";
        return false;
      }
      org.members.push_back(id);
    }
    // The first listed member becomes the organisation's administrator; with no members it is 0.
    org.admin = org.members.empty() ? 0 : org.members.front();
    orgs_.push_back(std::move(org));
  }
  return true;
}

bool Directory::Load(const Json::Value& doc, std::string* error) {
  users_.clear();
  accounts_.clear();
  admins_.clear();
  orgs_.clear();
  if (!doc.isObject()) {
    *error = "the directory is not a JSON object";
    return false;
  }
  // Short-circuits at the first failure, so `error` holds only that reason.
  return LoadAccounts(doc["users"], false, error) && LoadAccounts(doc["admins"], true, error) &&
         LoadOrgs(doc["orgs"], error);
}

bool Directory::LoadFile(const std::string& path, std::string* error) {
  Json::Value doc;
  if (!LoadJsonFile(doc, ToWide(path))) {
    *error = "cannot read the directory file " + path + " (missing or not JSON)";
    return false;
  }
  if (!Load(doc, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

const DirUser* Directory::CheckUser(const std::string& account, const uint8_t* pwd_digest) const {
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return nullptr;
  // at() cannot miss here: every account in accounts_ was added together with its user in users_.
  const DirUser& u = users_.at(it->second);
  return DigestMatches(u, pwd_digest) ? &u : nullptr;
}

const DirUser* Directory::CheckAdmin(const std::string& account, const uint8_t* pwd_digest) const {
  auto it = admins_.find(account);
  if (it == admins_.end()) return nullptr;
  return DigestMatches(it->second, pwd_digest) ? &it->second : nullptr;
}

const DirUser* Directory::FindUser(uint32_t id) const {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

}  // namespace devkit
