// HTTP/1.1 messages as the remote-file client speaks them: one request and
// one response per connection ("Connection: close"), plus the URL splitter,
// base64 and the small string and digest helpers the request signer uses.
#pragma once

#include <openssl/bio.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct HTTPResponse;

struct HTTPRequest {
  std::string method;
  std::string scheme;
  std::string host;
  // Decimal digits or a service name; empty: the scheme names the service.
  std::string port;
  std::string user;
  std::string password;
  std::string path;
  std::string query;  // without the leading "?"
  std::map<std::string, std::string> headers;
  std::string body;

  // Fills the URL fields by parse_url and sets the method "GET". Always true.
  bool setURL(const std::string& url);
  std::string getURL() const;
  // The exchange on the error stream, with credentials redacted.
  void dump(const HTTPResponse& response) const;
};

struct HTTPResponse {
  int32_t version = 0;  // 11, 10 or 9
  int32_t status = 0;   // 0: none yet; 400 also for local failures
  std::string reason;
  // Names lower-cased by the reader.
  std::map<std::string, std::string> headers;
  std::string content;
};

// Splits scheme://user:password@host:port/path?query. Always true.
bool parse_url(const std::string& url, std::string& scheme, std::string& host, std::string& port,
               std::string& user, std::string& password, std::string& path, std::string& query);

// Writes the request text and flushes. False at the first short transfer.
bool write_request(BIO* conn, const HTTPRequest& request);
// Reads status line, headers and (unless headOnly) the body. A declared or
// accumulated body longer than max_body fails the read, so a hostile length
// never makes an unbounded allocation.
bool read_response(BIO* conn, HTTPResponse& response, bool headOnly,
                   int64_t max_body = INT32_MAX);

// Headers whose values are credentials: never shown in dumps.
bool is_secret_header(const std::string& name);

std::string base64_encode(const void* data, size_t length, bool noNewlines);
int base64_decode(const std::string& text, std::vector<uint8_t>& bytes);

std::string to_lower(const std::string& s);
std::string to_upper(const std::string& s);
std::string trim_blanks(const std::string& s);
std::string hmac_sha256(const std::string& key, const std::string& data);
std::string hmac_sha256_lines(const std::string& key, const std::vector<std::string>& lines);
std::string sha256(const std::string& data);
std::string sha256_lines(const std::vector<std::string>& lines);
std::string hex_lower(const std::string& bytes);
std::string int_to_string(int32_t n);
std::string url_decode(const std::string& text);
void parse_header_lines(const std::string& text, std::multimap<std::string, std::string>& map);
