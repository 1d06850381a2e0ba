/*
 * Finds AWS keys and a region in the environment, a credentials file or the instance-metadata
 * service, and keeps them current. The constructor picks the source once and loads it through
 * refresh(), which later callers run before keys() to take a copy. stamp_ changes meaning with the
 * source: load time for the environment, modification time for the file, expiry time for the
 * metadata service. One mutex serialises file reads and fetches, the other guards the key fields,
 * so keys() does not wait for the network.
 */
#include "readdata/net/aws_credentials.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

std::string trim_space(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::string home_directory() {
  // HOME wins even when it is empty; the password database entry of the effective user is asked
  // when it is unset.
  const char* home = getenv("HOME");
  if (home) return home;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return std::string();
}

std::string value_or_empty(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A UTC time "%Y%m%dT%H%M%SZ" at the start of text (the form the metadata
// service is documented with here); the ISO form "%Y-%m-%dT%H:%M:%SZ" that
// the service actually sends is accepted too, else every signature would
// fetch the credentials again.
bool parse_expiration(const std::string& text, int64_t& out) {
  struct tm t;
  for (const char* form : {"%Y%m%dT%H%M%SZ", "%Y-%m-%dT%H:%M:%SZ"}) {
    // strptime fills just the fields its format names, and a failed first form may leave some
    // behind, so each try starts from zero.
    memset(&t, 0, sizeof t);
    const char* end = strptime(text.c_str(), form, &t);
    if (end) {
      // timegm reads the fields as UTC, where mktime would apply the local time zone.
      out = static_cast<int64_t>(timegm(&t));
      return true;
    }
  }
  return false;
}

std::string first_line(const std::string& body) {
  size_t e = body.find_first_of("\r\n");
  return e == std::string::npos ? body : body.substr(0, e);
}

}  // namespace

std::string instance_metadata_endpoint() {
  const char* v = getenv("QUORVANE_IMDS_ENDPOINT");
  if (v && *v) {
    std::string e = v;
    size_t sep = e.find("://");
    if (sep != std::string::npos) e = e.substr(sep + 3);
    size_t slash = e.find('/');
    if (slash != std::string::npos) e.resize(slash);
    return e;
  }
  return "169.254.169.254";
}

// ---------------------------------------------------------------- files

int readAWSConfigFile(const std::string& path, const std::string& section,
                      std::map<std::string, std::string>& settings, int64_t* stamp) {
  if (stamp) {
    int64_t now = time(nullptr);
    // The 300 s count from the file's modification time, not from the last check. With a stamp of
    // 1000, a call at 1300 returns here without touching the file and one at 1301 goes on to stat
    // it. A stamp of 0 lets the first call through.
    if (now <= *stamp + 300) return 1;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    if (st.st_mtime <= *stamp) return 1;
    *stamp = st.st_mtime;
  }
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  bool wanted = false;
  int result = 0;
  while (fgets(buf, sizeof buf, f)) {
    std::string line = buf;
    // A '#' starts a comment anywhere in the line, so a value cannot contain one.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim_space(line);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      wanted = trim_space(line.substr(1, line.size() - 2)) == section;
      continue;
    }
    if (!wanted) continue;
    size_t eq = line.find('=');
    // A line without '=' fails the read, but pairs stored before it stay in `settings`. Leaving by
    // break keeps the fclose below on this path.
    if (eq == std::string::npos) {
      result = -1;
      break;
    }
    settings[trim_space(line.substr(0, eq))] = trim_space(line.substr(eq + 1));
  }
  fclose(f);
  return result;
}

// ---------------------------------------------------------------- metadata service

bool metadataRequest(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth) {
  // Redirects and 429 back-off as for any ranged read; answers are small.
  return metadata_http_client().request(request, response, auth, 1 << 20);
}

int fetchInstanceCredentials(std::map<std::string, std::string>& settings, int64_t& expiry) {
  // Example with expiry 1000: at time 700 the sum is 999 and the keys are kept, at 701 it is 1000
  // and they are fetched. An expiry of 0 counts as due.
  if (static_cast<int64_t>(time(nullptr)) + 299 < expiry) return 1;
  std::string endpoint = instance_metadata_endpoint();
  HTTPRequest request;
  request.method = "GET";
  request.scheme = "http";
  size_t colon = endpoint.find(':');
  request.host = endpoint.substr(0, colon);
  if (colon != std::string::npos) request.port = endpoint.substr(colon + 1);
  request.path = "/latest/meta-data/iam/security-credentials/";
  request.headers["Host"] = request.host;
  request.headers["Connection"] = "close";
  HTTPAuth none;
  HTTPResponse response;
  if (!metadataRequest(request, response, none) || response.status != 200) return -1;
  // The first answer lists role names; its first line completes the path for the request that
  // returns the keys.
  request.path += first_line(response.content);
  if (!metadataRequest(request, response, none) || response.status != 200) return -1;

  const std::string& body = response.content;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find_first_of("\r\n", pos);
    std::string line = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? body.size() : body.find_first_not_of("\r\n", end);
    if (pos == std::string::npos) pos = body.size();
    // The answer is read line by line, not as nested JSON. The line `"Token" : "abc",` gives Token
    // and abc; splitting at the first colon leaves the colons of a time in the value.
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    auto unquote = [](const std::string& part) {
      size_t q1 = part.find('"');
      size_t q2 = part.rfind('"');
      // With no quote, or a single one, the part is returned unchanged.
      if (q1 != std::string::npos && q2 != q1) return part.substr(q1 + 1, q2 - q1 - 1);
      return part;
    };
    settings[unquote(line.substr(0, c))] = unquote(line.substr(c + 1));
  }
  std::string expiration = value_or_empty(settings, "Expiration");
  int64_t parsed;
  // A missing or unreadable time leaves the caller's expiry as it was.
  if (!expiration.empty() && parse_expiration(expiration, parsed)) expiry = parsed;

  // The next request reuses `response`, so `body` must not be read from here on; `settings` holds
  // its own copies.
  request.path = "/latest/meta-data/placement/availability-zone";
  if (!metadataRequest(request, response, none) || response.status != 200) return -1;
  std::string zone = first_line(response.content);
  // Cuts the zone letter: "us-east-1a" has its last digit at index 8, which gives "us-east-1".
  size_t last_digit = zone.find_last_of("0123456789");
  settings["Region"] = last_digit == std::string::npos ? std::string() : zone.substr(0, last_digit + 1);
  return 0;
}

// ---------------------------------------------------------------- the record

AWSCredentials::AWSCredentials() {
  const char* profile = getenv("AWS_DEFAULT_PROFILE");
  profile_ = profile ? profile : "default";
  std::string home = home_directory();

  // The default region stays in place when a config file does not name one.
  std::map<std::string, std::string> settings{{"region", "us-east-1"}};
  if (const char* region = getenv("AWS_DEFAULT_REGION")) {
    settings["region"] = region;
  } else if (const char* config = getenv("AWS_CONFIG_FILE")) {
    // A file named by AWS_CONFIG_FILE must load, while the one under the home directory is
    // optional and its result is ignored.
    if (readAWSConfigFile(config, profile_, settings) != 0)
      throw std::runtime_error(std::string("Failed to load from AWS_CONFIG_FILE ") + config);
  } else if (!home.empty()) {
    readAWSConfigFile(home + "/.aws/config", profile_, settings);
  }
  region_ = settings["region"];

  // One of the two variables is enough to choose the environment: source_ stays empty and
  // refresh() then demands both.
  if (!getenv("AWS_ACCESS_KEY_ID") && !getenv("AWS_SECRET_ACCESS_KEY")) {
    if (!home.empty()) {
      source_ = home + "/.aws/credentials";
      std::map<std::string, std::string> probe;
      // Trial read without a stamp, so the file's age cannot skip it. The values are dropped and
      // refresh() below reads them again; a failure falls back to the metadata service.
      if (readAWSConfigFile(source_, profile_, probe) != 0) source_ = ".";
    } else {
      source_ = ".";
    }
  }
  if (!refresh()) {
    if (source_.empty())
      throw std::runtime_error(
          "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
    if (source_ == ".") throw std::runtime_error("No aws credential configured");
    throw std::runtime_error("Failed to load aws credential from " + source_);
  }
}

// Copies under the lock, so a refresh in another thread cannot mix an old id with a new secret.
AWSCredentials::Keys AWSCredentials::keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Keys{access_key_id_, secret_access_key_, session_token_, region_};
}

bool AWSCredentials::refresh() {
  if (source_.empty()) {
    // The environment is read once: a nonzero stamp means loaded. The acquire pairs with the
    // release store made after the fields are written.
    if (stamp_.load(std::memory_order_acquire) != 0) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    const char* id = getenv("AWS_ACCESS_KEY_ID");
    if (!id) {
      fputs("Environment variable AWS_ACCESS_KEY_ID is not set", stderr);
      return false;
    }
    access_key_id_ = id;
    const char* secret = getenv("AWS_SECRET_ACCESS_KEY");
    if (!secret) {
      fputs("Environment variable AWS_SECRET_ACCESS_KEY is not set", stderr);
      return false;
    }
    secret_access_key_ = secret;
    const char* token = getenv("AWS_SESSION_TOKEN");
    session_token_ = token ? token : "";
    stamp_.store(time(nullptr), std::memory_order_release);
    return true;
  }
  // File reads and metadata fetches run one at a time, so the stamp moves
  // consistently; the key fields change under the data mutex only.
  std::lock_guard<std::mutex> serial(refresh_mutex_);
  std::map<std::string, std::string> settings;
  int64_t stamp = stamp_.load();
  if (source_ == ".") {
    int rc = fetchInstanceCredentials(settings, stamp);
    stamp_.store(stamp);
    if (rc < 0) return false;
    if (rc == 1) return true;
    // Taken after the fetch has ended, so readers of the old keys do not wait on it. A name absent
    // from the answer becomes an empty string.
    std::lock_guard<std::mutex> lock(mutex_);
    access_key_id_ = value_or_empty(settings, "AccessKeyId");
    secret_access_key_ = value_or_empty(settings, "SecretAccessKey");
    session_token_ = value_or_empty(settings, "Token");
    // The zone's region replaces the one found by the constructor; the file branch below leaves
    // region_ alone.
    region_ = value_or_empty(settings, "Region");
    return true;
  }
  int rc = readAWSConfigFile(source_, profile_, settings, &stamp);
  stamp_.store(stamp);
  if (rc < 0) return false;
  if (rc == 1) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  access_key_id_ = value_or_empty(settings, "aws_access_key_id");
  secret_access_key_ = value_or_empty(settings, "aws_secret_access_key");
  session_token_ = value_or_empty(settings, "aws_session_token");
  return true;
}

AWSCredentials* getAWSCredentials() {
  static std::atomic<AWSCredentials*> record{nullptr};
  static std::mutex publish;
  AWSCredentials* current = record.load(std::memory_order_acquire);
  if (current) return current;
  // Built outside the lock, so two threads may both get here; the second to take the lock deletes
  // its own record and returns the published one. Callers share that record and must not delete
  // it.
  auto* fresh = new AWSCredentials();  // throws: nothing stored
  std::lock_guard<std::mutex> lock(publish);
  current = record.load(std::memory_order_acquire);
  if (current) {
    delete fresh;
    return current;
  }
  record.store(fresh, std::memory_order_release);
  return fresh;
}
