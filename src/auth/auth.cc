#include "auth/auth.h"

#include <curl/curl.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

namespace qbk {

const char kIndexServer[] = "index.docker.io/v1/";

namespace {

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
std::string SettingsPath(const EnvLookup& getenv) {
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') return ".quillbeck";
  std::string dir = home;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir == "/" ? "/.quillbeck" : dir + "/.quillbeck";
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
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the text; only the position is safe.
    return Status::Error("the settings file " + path + " is not valid JSON (at byte " +
                         std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    // A number too large for any type, for one.
    return Status::Error("the settings file " + path + " is not valid JSON");
  }
  if (!doc.is_object()) {
    return Status::Error("the settings file " + path + " does not hold a JSON object");
  }
  const nlohmann::ordered_json* auths = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string key = it.key();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "auths") auths = &it.value();
  }
  out->clear();
  if (auths == nullptr || auths->is_null()) return Status::OK();
  if (!auths->is_array()) {
    return Status::Error("the settings file " + path + " has \"auths\" that is not a list");
  }
  for (const auto& entry : *auths) {
    if (!entry.is_string()) {
      return Status::Error("the settings file " + path + " has an entry that is not a text");
    }
    authenticationInfo info;
    Status s = info.UnmarshalString(entry.get<std::string>());
    if (!s.ok()) return s;
    out->push_back(std::move(info));
  }
  return Status::OK();
}

Status ForServerWith(const std::string& server_name, const EnvLookup& getenv, Credentials* out) {
  *out = Credentials();
  std::string path = SettingsPath(getenv);
  const std::string server = server_name.empty() ? kIndexServer : server_name;
  const bool index = server == kIndexServer;
  auto finish = [&]() {
    if (index) out->auth.serveraddress = std::string("https://") + kIndexServer;
    return Status::OK();
  };

  const char* env = getenv("QUILLBECK_AUTH");
  if (env != nullptr && *env != '\0') {
    std::string value = env;
    size_t start = 0;
    for (;;) {
      size_t end = value.find(' ', start);
      authenticationInfo info;
      Status s = info.UnmarshalString(value.substr(start, end - start));
      if (!s.ok()) {
        *out = Credentials();
        return s;
      }
      if (info.auth.serveraddress == server) {
        out->auth = info.auth;
        out->found = true;
        return finish();
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  std::ifstream file(path);
  if (!file.is_open()) return Status::OK();
  std::vector<authenticationInfo> entries;
  Status s = getAllFrom(file, path, &entries);
  if (!s.ok()) return s;
  if (FindIn(entries, server, out)) return finish();
  return Status::OK();
}

CredentialSource::CredentialSource() = default;

CredentialSource::CredentialSource(std::map<std::string, std::string> vars)
    : vars_(std::make_shared<const std::map<std::string, std::string>>(std::move(vars))) {}

Status CredentialSource::ForServer(const std::string& server, Credentials* out) const {
  if (vars_ == nullptr) return ForServerWith(server, std::getenv, out);
  const auto& vars = *vars_;
  return ForServerWith(
      server,
      [&vars](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
      },
      out);
}

}  // namespace qbk
