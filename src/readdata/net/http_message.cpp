#include "readdata/net/http_message.h"

#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------- URLs

bool parse_url(const std::string& url, std::string& scheme, std::string& host, std::string& port,
               std::string& user, std::string& password, std::string& path, std::string& query) {
  scheme.clear();
  host.clear();
  port.clear();
  user.clear();
  password.clear();
  path.clear();
  query.clear();
  std::string rest = url;
  size_t sep = url.find("://");
  if (sep != std::string::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    path = rest.substr(slash);
    rest.resize(slash);
  }
  size_t at = rest.find('@');
  if (at != std::string::npos) {
    std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = userinfo.find(':');
    if (colon != std::string::npos) {
      user = userinfo.substr(0, colon);
      password = userinfo.substr(colon + 1);
    } else {
      user = userinfo;
    }
  }
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    port = rest.substr(colon + 1);
    rest.resize(colon);
  }
  host = rest;
  size_t q = path.find('?');
  if (q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  return true;
}

bool HTTPRequest::setURL(const std::string& url) {
  parse_url(url, scheme, host, port, user, password, path, query);
  method = "GET";
  return true;
}

std::string HTTPRequest::getURL() const {
  std::string url = scheme + "://";
  if (!user.empty()) {
    url += user;
    if (!password.empty()) url += ":" + password;
    url += "@";
  }
  url += host;
  if (!port.empty()) url += ":" + port;
  url += path;
  if (!query.empty()) url += "?" + query;
  return url;
}

bool is_secret_header(const std::string& name) {
  std::string lower = to_lower(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower.find("token") != std::string::npos;
}

void HTTPRequest::dump(const HTTPResponse& response) const {
  fprintf(stderr, "Request %s\n", method.c_str());
  fprintf(stderr, "HOST: %s\n", host.c_str());
  fprintf(stderr, "PATH: %s\n", path.c_str());
  for (const auto& [name, value] : headers)
    fprintf(stderr, "%s: %s\n", name.c_str(), is_secret_header(name) ? "<redacted>" : value.c_str());
  fprintf(stderr, "Response %d %s\n", response.status, response.reason.c_str());
  for (const auto& [name, value] : response.headers)
    fprintf(stderr, "%s: %s\n", name.c_str(), is_secret_header(name) ? "<redacted>" : value.c_str());
  fprintf(stderr, "\n%s", response.content.c_str());
}

// ---------------------------------------------------------------- wire format

namespace {

bool write_all(BIO* conn, const void* data, size_t n) {
  if (n == 0) return true;
  return BIO_write(conn, data, static_cast<int>(n)) == static_cast<int>(n);
}

bool write_text(BIO* conn, const std::string& s) { return write_all(conn, s.data(), s.size()); }

// One line (at most 1022 bytes) with its line end stripped; false at the end
// of the stream or on failure.
bool read_line(BIO* conn, std::string& line) {
  char buf[1023];
  int n = BIO_gets(conn, buf, sizeof buf);
  if (n <= 0) return false;
  line.assign(buf, static_cast<size_t>(n));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return true;
}

// Reads straight into the string: pieces larger than the buffering filter's
// own buffer bypass it, so a 1 MiB body costs few copies and system calls.
bool read_exact(BIO* conn, std::string& out, int64_t count) {
  constexpr int64_t kPiece = 65536;
  size_t at = out.size();
  while (count > 0) {
    int want = static_cast<int>(count < kPiece ? count : kPiece);
    out.resize(at + static_cast<size_t>(want));
    int n = BIO_read(conn, out.data() + at, want);
    if (n <= 0) {
      out.resize(at);
      return false;
    }
    at += static_cast<size_t>(n);
    out.resize(at);
    count -= n;
  }
  return true;
}

bool parse_status_line(const std::string& line, HTTPResponse& response) {
  if (line.compare(0, 5, "HTTP/") != 0) return false;
  size_t b1 = line.find(' ');
  if (b1 == std::string::npos) return false;
  std::string version = line.substr(5, b1 - 5);
  int v;
  if (version == "1.1") v = 11;
  else if (version == "1.0") v = 10;
  else if (version == "0.9") v = 9;
  else return false;
  size_t b2 = line.find(' ', b1 + 1);
  if (b2 == std::string::npos) return false;
  response.version = v;
  response.status = atoi(line.substr(b1 + 1, b2 - b1 - 1).c_str());
  response.reason = line.substr(b2 + 1);
  return true;
}

}  // namespace

bool write_request(BIO* conn, const HTTPRequest& request) {
  if (!write_text(conn, request.method + " " + request.path)) return false;
  if (!request.query.empty() && !(write_all(conn, "?", 1) && write_text(conn, request.query)))
    return false;
  if (!write_text(conn, " HTTP/1.1\r\n")) return false;
  for (const auto& [name, value] : request.headers)
    if (!write_text(conn, name + ": " + value + "\r\n")) return false;
  if (!write_all(conn, "\r\n", 2)) return false;
  if (!write_text(conn, request.body)) return false;
  return BIO_flush(conn) > 0;
}

bool read_response(BIO* conn, HTTPResponse& response, bool headOnly, int64_t max_body) {
  std::string line;
  if (!read_line(conn, line) || !parse_status_line(line, response)) return false;
  std::string last;
  while (read_line(conn, line)) {
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (last.empty()) return false;
      response.headers[last] += line;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = to_lower(line.substr(0, colon));
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    std::string value = line.substr(v);
    auto it = response.headers.find(name);
    if (it == response.headers.end()) response.headers.emplace(name, value);
    else it->second += "," + value;
    last = name;
  }
  if (headOnly) return true;
  if (max_body > INT32_MAX) max_body = INT32_MAX;
  auto cl = response.headers.find("content-length");
  if (cl != response.headers.end()) {
    const char* text = cl->second.c_str();
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
    char* end = nullptr;
    errno = 0;
    long long length = strtoll(text, &end, 10);
    if (errno != 0 || length < 0 || length > max_body) return false;
    response.content.reserve(response.content.size() + static_cast<size_t>(length));
    if (!read_exact(conn, response.content, length)) return false;
  }
  auto te = response.headers.find("transfer-encoding");
  if (te != response.headers.end() && te->second == "chunked") {
    while (true) {
      if (!read_line(conn, line)) return true;  // stream ended between chunks
      errno = 0;
      char* end = nullptr;
      long long size = strtoll(line.c_str(), &end, 16);
      if (errno != 0 || size < 0 ||
          size > max_body - static_cast<int64_t>(response.content.size()))
        return false;
      if (!read_exact(conn, response.content, size)) return false;
      if (!read_line(conn, line)) return false;
      if (size == 0) break;
    }
  }
  return true;
}

// ---------------------------------------------------------------- base64

std::string base64_encode(const void* data, size_t length, bool noNewlines) {
  if (length == 0) return std::string();
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new(BIO_s_mem());
  if (!b64 || !mem) {
    BIO_free(b64);
    BIO_free(mem);
    return std::string();
  }
  if (noNewlines) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO_push(b64, mem);
  BIO_write(b64, data, static_cast<int>(length));
  (void)BIO_flush(b64);
  char* out = nullptr;
  long n = BIO_get_mem_data(mem, &out);
  std::string text(out, static_cast<size_t>(n));
  BIO_free_all(b64);
  return text;
}

int base64_decode(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.assign(text.size(), 0);
  if (text.empty()) return 0;
  BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  BIO* b64 = BIO_new(BIO_f_base64());
  if (!mem || !b64) {
    BIO_free(mem);
    BIO_free(b64);
    return 0;
  }
  if (text.find('\n') == std::string::npos) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO_push(b64, mem);
  int n = BIO_read(b64, bytes.data(), static_cast<int>(bytes.size()));
  BIO_free_all(b64);
  return n;
}

// ---------------------------------------------------------------- strings and digests

std::string to_lower(const std::string& s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string to_upper(const std::string& s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string trim_blanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string all;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) all += '\n';
    all += lines[i];
  }
  return all;
}

}  // namespace

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac_sha256_lines(const std::string& key, const std::vector<std::string>& lines) {
  return hmac_sha256(key, join_lines(lines));
}

std::string sha256(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256_lines(const std::vector<std::string>& lines) { return sha256(join_lines(lines)); }

std::string hex_lower(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string r;
  r.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    r += digits[c >> 4];
    r += digits[c & 15];
  }
  return r;
}

std::string int_to_string(int32_t n) {
  char buf[16];
  snprintf(buf, sizeof buf, "%d", n);
  return buf;
}

std::string url_decode(const std::string& text) {
  std::string r;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      char hex[3] = {text[i + 1], text[i + 2], 0};
      r += static_cast<char>(strtol(hex, nullptr, 16));
      i += 2;
    } else {
      // A "%" without two hex digits after it stays as written.
      r += text[i];
    }
  }
  return r;
}

void parse_header_lines(const std::string& text, std::multimap<std::string, std::string>& map) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.size() > 1023) line.resize(1023);
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      auto trim = [](const std::string& s) {
        size_t b = s.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) return std::string();
        size_t e = s.find_last_not_of(" \t\r\n");
        return s.substr(b, e - b + 1);
      };
      map.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}
