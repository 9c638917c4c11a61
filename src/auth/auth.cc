#include "auth/auth.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "auth/credential_helper.h"
#include "engine/records_json.h"
#include "engine/stream_codec.h"
#include "log/qlog.h"
#include "util/small_file.h"
#include "util/strings.h"

namespace qbk {

const char kIndexServer[] = "index.docker.io/v1/";

// The public registry's key in the credential places, "https://" and the
// server (built by appends: GCC 12 warns wrongly about the concatenation).
static const std::string& IndexUrl() {
  static const std::string kUrl = [] {
    std::string url = "https://";
    url += kIndexServer;
    return url;
  }();
  return kUrl;
}

namespace {

// The largest settings file read: far past any real one.
constexpr size_t kMaxSettingsBytes = size_t{16} << 20;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part of a parsed URL, or empty.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out = value;
  curl_free(value);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes a query component: %XX escapes and "+" for a blank.
std::string QueryUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of `name` in a query string.
std::string QueryValue(const std::string& query, const std::string& name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find_first_of("&", start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    std::string key = QueryUnescape(pair.substr(0, eq));
    if (key == name) return eq == std::string::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    start = end + 1;
  }
  return "";
}

// Takes the first entry for `server`.
bool FindIn(const std::vector<authenticationInfo>& entries, const std::string& server,
            Credentials* out) {
  for (const authenticationInfo& e : entries) {
    if (e.auth.serveraddress == server) {
      out->auth = e.auth;
      out->found = true;
      return true;
    }
  }
  return false;
}

// The home directory joined with ".quillbeck" and cleaned.
std::string SettingsPath(const Env& env) {
  const char* home = env.Getenv("HOME");
  if (home == nullptr || *home == '\0') return ".quillbeck";
  std::string dir = home;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir == "/" ? "/.quillbeck" : dir + "/.quillbeck";
}

// The entries of QUILLBECK_AUTH, split at single blanks; none when it is
// unset or empty.
std::vector<std::string> EnvEntries(const Env& env) {
  std::vector<std::string> entries;
  const char* auth = env.Getenv("QUILLBECK_AUTH");
  if (auth == nullptr || *auth == '\0') return entries;
  std::string value = auth;
  size_t start = 0;
  for (;;) {
    size_t end = value.find(' ', start);
    entries.push_back(value.substr(start, end - start));
    if (end == std::string::npos) return entries;
    start = end + 1;
  }
}

// Where the engine client keeps its settings: $DOCKER_CONFIG/config.json,
// else ~/.docker/config.json.
std::string DockerConfigPath(const Env& env) {
  const char* dir = env.Getenv("DOCKER_CONFIG");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/config.json";
  const char* home = env.Getenv("HOME");
  std::string base = home != nullptr && *home != '\0' ? home : ".";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return (base == "/" ? "" : base) + "/.docker/config.json";
}

// The host a key of the engine client's settings names: without a scheme
// and without a path, as the engine client reads its keys.
std::string KeyHost(std::string key) {
  for (const char* scheme : {"https://", "http://"}) {
    if (key.rfind(scheme, 0) == 0) key = key.substr(strlen(scheme));
  }
  return key.substr(0, key.find('/'));
}

// Whether the settings key `key` is the one of `server` (kIndexServer for
// the public registry, whose key is written https://index.docker.io/v1/).
bool KeyMatches(const std::string& key, const std::string& server) {
  if (server == kIndexServer) return KeyHost(key) == "index.docker.io";
  return KeyHost(key) == server;
}

// How long a credential helper may take to answer.
constexpr std::chrono::milliseconds kHelperTimeout{5000};

// The engine client's settings file, read into *doc. False when there is
// none, or when it is not a JSON object nested within kMaxJsonDepth (then
// *unreadable is set). `why` says why the file could not be read, or is
// empty when it was read and is not JSON.
bool LoadDockerConfig(const std::string& path, DockerClientSettings* doc, bool* unreadable,
                      std::string* why) {
  *unreadable = false;
  std::string text;
  switch (ReadSmallFile(path, kMaxSettingsBytes, &text, why)) {
    case SmallFile::kMissing:
      return false;
    case SmallFile::kRead:
      break;
    default:
      *unreadable = true;
      return false;
  }
  *unreadable = !ReadDockerClientSettings(text, doc);
  return !*unreadable;
}

// The credentials the engine client's own settings hold for `server` (as
// `docker login` left them): a credHelpers entry for it, else the
// credsStore, both through the helper; else an auths entry. A file that
// cannot be read, or a helper that fails, is a warning and no credentials:
// this is the last place looked in. Fails only when the run is interrupted
// while a helper is asked.
Status FromDockerConfig(const std::string& server, const Env& env, Credentials* out) {
  const std::string path = DockerConfigPath(env);
  DockerClientSettings doc;
  bool unreadable = false;
  std::string why;
  if (!LoadDockerConfig(path, &doc, &unreadable, &why)) {
    if (unreadable && why.empty()) {
      Warn.Logf("The engine client's settings %s cannot be read as JSON; going on without them",
                ForLog(path).c_str());
    } else if (unreadable) {
      Warn.Logf("The engine client's settings %s cannot be read: %s; going on without them",
                ForLog(path).c_str(), why.c_str());
    }
    return Status::OK();
  }
  const std::string helper_server = server == kIndexServer ? IndexUrl() : server;
  std::string helper;
  for (const auto& [key, name] : doc.cred_helpers) {
    if (KeyMatches(key, server) && name) helper = *name;
  }
  if (helper.empty() && doc.creds_store) helper = *doc.creds_store;
  if (!helper.empty()) {
    HelperCredentials found;
    const char* path_env = env.Getenv("PATH");
    Status s = GetFromHelper(helper, helper_server, path_env != nullptr ? path_env : "",
                             kHelperTimeout, env, &found);
    if (s.IsInterrupted()) return s;
    if (!s.ok()) {
      Warn.Logf("Credential helper [%s] for registry [%s]: %s; going on without credentials",
                ForLog("docker-credential-" + helper).c_str(), ForLog(server).c_str(),
                ForLog(s.message()).c_str());
      return Status::OK();
    }
    if (found.found) {
      if (found.username == "<token>") {
        out->auth.identitytoken = found.secret;
      } else {
        out->auth.username = found.username;
        out->auth.password = found.secret;
      }
      out->auth.serveraddress = server;
      out->found = true;
      return Status::OK();
    }
  }
  for (const DockerClientSettings::Auth& entry : doc.auths) {
    if (!KeyMatches(entry.key, server) || !entry.is_object) continue;
    RegistryAuth auth;
    std::string pair;
    if (!entry.auth.empty() && Base64Decode(entry.auth, &pair) &&
        pair.find(':') != std::string::npos) {
      auth.username = pair.substr(0, pair.find(':'));
      auth.password = pair.substr(pair.find(':') + 1);
    } else {
      auth.username = entry.username;
      auth.password = entry.password;
    }
    auth.identitytoken = entry.identitytoken;
    if (auth.username.empty() && auth.password.empty() && auth.identitytoken.empty()) continue;
    auth.serveraddress = server;
    out->auth = std::move(auth);
    out->found = true;
    return Status::OK();
  }
  return Status::OK();
}

}  // namespace

Status authenticationInfo::UnmarshalString(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Status::Error("invalid authentication URI: out of memory");
  // A reference without a scheme ("//user@host") gets a stand-in one.
  std::string url = text.rfind("//", 0) == 0 ? "x:" + text : text;
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    // Without an "@" there is no user information to find, whatever else
    // is wrong with the text (an empty entry included).
    if (text.find('@') == std::string::npos) return Status::Error("invalid authentication URI");
    // The parser's reason only: the text itself may hold a password.
    return Status::Error(std::string("invalid authentication URI: ") + curl_url_strerror(rc));
  }
  char* user = nullptr;
  if (curl_url_get(u.get(), CURLUPART_USER, &user, CURLU_URLDECODE) != CURLUE_OK) {
    return Status::Error("invalid authentication URI");
  }
  auth.username = user != nullptr ? user : "";
  curl_free(user);
  auth.password = UrlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  std::string host = UrlPart(u.get(), CURLUPART_HOST);
  std::string port = UrlPart(u.get(), CURLUPART_PORT);
  if (!port.empty()) host += ":" + port;
  std::string path = UrlPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  auth.serveraddress = host + path == kIndexServer ? kIndexServer : host;
  auth.email = QueryValue(UrlPart(u.get(), CURLUPART_QUERY), "email");
  return Status::OK();
}

Status getAllFrom(std::istream& in, const std::string& path, std::vector<authenticationInfo>* out) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return getAllFromText(text, path, out);
}

Status getAllFromText(const std::string& text, const std::string& path,
                      std::vector<authenticationInfo>* out) {
  std::vector<std::optional<std::string>> entries;
  Status s = ReadCredentialSettings(text, path, &entries);
  if (!s.ok()) return s;
  out->clear();
  for (const std::optional<std::string>& entry : entries) {
    if (!entry) {
      return Status::Error("the settings file " + path + " has an entry that is not a text");
    }
    authenticationInfo info;
    s = info.UnmarshalString(*entry);
    if (!s.ok()) return s;
    out->push_back(std::move(info));
  }
  return Status::OK();
}

namespace {

// The host and the port of "HOST[:PORT]" ("[V6]:PORT" too), the host in
// lower case.
void SplitHost(const std::string& server, std::string* host, std::string* port) {
  size_t colon = server.rfind(':');
  size_t bracket = server.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    *host = server.substr(0, colon);
    *port = server.substr(colon + 1);
  } else {
    *host = server;
    port->clear();
  }
  for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (*host == "127.0.0.1" || *host == "[::1]" || *host == "::1") *host = "localhost";
}

// Every server named by an entry of QUILLBECK_AUTH, the settings file or
// the engine client's settings (their hosts), in that order; entries that
// cannot be read are passed over.
std::vector<std::string> AllServers(const Env& env) {
  std::vector<std::string> servers;
  for (const std::string& text : EnvEntries(env)) {
    authenticationInfo info;
    if (info.UnmarshalString(text).ok()) servers.push_back(info.auth.serveraddress);
  }
  std::string text, why;
  std::vector<authenticationInfo> entries;
  if (ReadSmallFile(SettingsPath(env), kMaxSettingsBytes, &text, &why) == SmallFile::kRead &&
      getAllFromText(text, SettingsPath(env), &entries).ok()) {
    for (const authenticationInfo& e : entries) servers.push_back(e.auth.serveraddress);
  }
  DockerClientSettings doc;
  bool unreadable = false;
  if (LoadDockerConfig(DockerConfigPath(env), &doc, &unreadable, &why)) {
    for (const DockerClientSettings::Auth& entry : doc.auths) {
      servers.push_back(KeyHost(entry.key));
    }
    for (const auto& [key, name] : doc.cred_helpers) servers.push_back(KeyHost(key));
  }
  return servers;
}

}  // namespace

bool SameHostSpeltOtherwise(const std::string& a, const std::string& b) {
  if (a == b) return false;
  std::string host_a, port_a, host_b, port_b;
  SplitHost(a, &host_a, &port_a);
  SplitHost(b, &host_b, &port_b);
  return host_a == host_b && port_a == port_b;
}

std::string LookupHintWith(const std::string& server_name, const Env& env) {
  const std::string server = server_name.empty() ? kIndexServer : server_name;
  std::string hint = "Credentials for registry [" + ForLog(server) +
                     "] are looked up in QUILLBECK_AUTH, in " + ForLog(SettingsPath(env)) +
                     " and in " + ForLog(DockerConfigPath(env));
  std::vector<std::string> others;
  for (const std::string& entry : AllServers(env)) {
    if (SameHostSpeltOtherwise(entry, server) &&
        std::find(others.begin(), others.end(), entry) == others.end()) {
      others.push_back(entry);
    }
  }
  if (others.empty()) return hint + "; none are there for it";
  std::string names;
  for (const std::string& o : others) {
    names += (names.empty() ? "[" : ", [") + ForLog(o) + "]";
  }
  return hint + "; there are some for " + names +
         ", the same host spelt otherwise: name the registry as the image does";
}

// The lookup in quillbeck's own two places: QUILLBECK_AUTH, then the
// settings file.
static Status OwnForServer(const std::string& server_name, const Env& env, Credentials* out) {
  *out = Credentials();
  std::string path = SettingsPath(env);
  const std::string server = server_name.empty() ? kIndexServer : server_name;
  const bool index = server == kIndexServer;
  auto finish = [&]() {
    if (index) out->auth.serveraddress = IndexUrl();
    return Status::OK();
  };

  for (const std::string& text : EnvEntries(env)) {
    authenticationInfo info;
    Status s = info.UnmarshalString(text);
    if (!s.ok()) {
      *out = Credentials();
      return s;
    }
    if (info.auth.serveraddress == server) {
      out->auth = info.auth;
      out->found = true;
      return finish();
    }
  }

  std::string text, why;
  switch (ReadSmallFile(path, kMaxSettingsBytes, &text, &why)) {
    case SmallFile::kMissing:
      return Status::OK();
    case SmallFile::kUnreadable:
      // As a file that is not there, but said: a directory or a pipe in its
      // place is a mistake of the set-up.
      Warn.Logf("The settings file %s cannot be read: %s; going on without it",
                ForLog(path).c_str(), why.c_str());
      return Status::OK();
    case SmallFile::kTooLarge:
      return Status::Error("the settings file " + path + " cannot be read: " + why);
    case SmallFile::kRead:
      break;
  }
  std::vector<authenticationInfo> entries;
  Status s = getAllFromText(text, path, &entries);
  if (!s.ok()) return s;
  if (FindIn(entries, server, out)) return finish();
  return Status::OK();
}

Status ForServerWith(const std::string& server_name, const Env& env, Credentials* out) {
  Status s = OwnForServer(server_name, env, out);
  if (!s.ok() || out->found) return s;
  // The third place: what `docker login` left in the engine client's own
  // settings, for exactly this host.
  const std::string server = server_name.empty() ? kIndexServer : server_name;
  s = FromDockerConfig(server, env, out);
  if (!s.ok()) return s;
  if (out->found && server == kIndexServer) {
    out->auth.serveraddress = IndexUrl();
  }
  return Status::OK();
}

void WarnAboutUnreadableEnvEntries(const Env& env) {
  std::vector<std::string> entries = EnvEntries(env);
  for (size_t i = 0; i < entries.size(); ++i) {
    authenticationInfo info;
    Status s = info.UnmarshalString(entries[i]);
    if (s.ok()) continue;
    // Only what follows the last "@" is named: what precedes it may hold
    // the password, which is the likely culprit.
    const std::string& text = entries[i];
    std::string host;
    size_t at = text.rfind('@');
    if (at != std::string::npos) host = text.substr(at + 1, text.find('/', at) - at - 1);
    std::string where = host.empty() ? "" : " for host [" + ForLog(host) + "]";
    if (text.empty()) where = " (an empty entry: two blanks in a row?)";
    Warn.Logf(
        "Entry %zu of QUILLBECK_AUTH%s cannot be read: %s; a user name or password holding @, : "
        "or / must be percent-encoded (%%40, %%3A, %%2F)",
        i + 1, where.c_str(), s.message().c_str());
  }
}

Status CredentialSource::ForServer(const std::string& server, Credentials* out) const {
  return ForServerWith(server, *env_, out);
}

std::string CredentialSource::LookupHint(const std::string& server) const {
  return LookupHintWith(server, *env_);
}

}  // namespace qbk
