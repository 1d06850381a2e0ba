/*
 * Signs requests with AWS Signature Version 4. AWSAuth refreshes the shared credentials, copies
 * the keys and hands them to a short-lived SigV4Auth, whose sign_at() does the work. It sets the
 * headers to be signed, builds the canonical text from them, hashes that into the string to sign
 * and writes the Authorization header. Signing again overwrites the same headers, so a retried
 * request can be signed afresh.
 */
#include "readdata/net/aws_sigv4.h"

#include <map>
#include <vector>

#include "readdata/net/aws_credentials.h"

SigV4Auth::SigV4Auth(std::string service, std::string region, std::string access_key_id,
                     std::string secret_access_key, std::string session_token)
    : service_(std::move(service)),
      region_(std::move(region)),
      access_key_id_(std::move(access_key_id)),
      secret_access_key_(std::move(secret_access_key)),
      session_token_(std::move(session_token)) {}

void SigV4Auth::sign(HTTPRequest& request) { sign_at(request, time(nullptr)); }

void SigV4Auth::sign_at(HTTPRequest& request, time_t now) {
  struct tm utc;
  gmtime_r(&now, &utc);
  char date[32];
  strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &utc);
  std::string request_date = date;
  // The first eight characters are the year, month and day, which go into both the scope and the
  // key.
  std::string date_stamp = request_date.substr(0, 8);
  std::string payload_hash = hex_lower(sha256(request.body));

  request.headers["X-Amz-Date"] = request_date;
  request.headers["X-Amz-Content-SHA256"] = payload_hash;
  request.headers["Host"] = request.host;
  request.headers["Content-Length"] = std::to_string(static_cast<int>(request.body.size()));
  if (!session_token_.empty()) request.headers["X-Amz-Security-Token"] = session_token_;
  request.method = to_upper(request.method);

  // The map sorts the lower-case names, as the signature requires. Headers outside the test below,
  // such as Range and Connection, stay unsigned, and so does an Authorization left by an earlier
  // attempt.
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : request.headers) {
    std::string lower = to_lower(name);
    if (lower == "host" || lower == "content-type" || lower.compare(0, 6, "x-amz-") == 0)
      canonical[lower] = trim_blanks(value);
  }
  std::string signed_headers;
  for (const auto& [name, value] : canonical) {
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  std::vector<std::string> lines = {request.method, request.path, request.query};
  for (const auto& [name, value] : canonical) lines.push_back(name + ":" + value);
  // The empty entry closes the header block; the service rebuilds the same text, so order and
  // separators must match exactly.
  lines.push_back("");
  lines.push_back(signed_headers);
  lines.push_back(payload_hash);

  std::string scope = date_stamp + "/" + region_ + "/" + service_ + "/aws4_request";
  // Each step is keyed with the result of the one before, which ties the key to day, region and
  // service.
  std::string key = hmac_sha256("AWS4" + secret_access_key_, date_stamp);
  key = hmac_sha256(key, region_);
  key = hmac_sha256(key, service_);
  key = hmac_sha256(key, "aws4_request");
  std::string to_sign = "AWS4-HMAC-SHA256\n" + request_date + "\n" + scope + "\n" +
                        hex_lower(sha256_lines(lines));
  std::string signature = hex_lower(hmac_sha256(key, to_sign));
  request.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + access_key_id_ + "/" + scope +
                                     ", SignedHeaders=" + signed_headers +
                                     ", Signature=" + signature;
}

AWSAuth::AWSAuth(AWSCredentials* credentials, std::string service)
    : credentials_(credentials), service_(std::move(service)) {}

void AWSAuth::sign(HTTPRequest& request) {
  // The result is ignored: after a failed refresh the request is signed with the keys held so far.
  credentials_->refresh();
  AWSCredentials::Keys keys = credentials_->keys();
  SigV4Auth signer(service_, keys.region, keys.access_key_id, keys.secret_access_key,
                   keys.session_token);
  signer.sign(request);
}
