// The process AWS credentials: from AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY,
// else the shared credentials file (~/.aws/credentials), else the instance-
// metadata service; the region from AWS_DEFAULT_REGION, AWS_CONFIG_FILE or
// ~/.aws/config. QUORVANE_IMDS_ENDPOINT ("host[:port]" or
// "http://host[:port]") replaces the metadata service's address.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "readdata/net/http_client.h"

class AWSCredentials {
 public:
  // A consistent copy of the four key fields.
  struct Keys {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
    std::string region;
  };

  // Finds the source and loads it; throws std::runtime_error with one of the
  // fixed messages when no credentials can be found.
  AWSCredentials();

  // Renews the values when their source is due; false keeps the old ones.
  bool refresh();
  Keys keys() const;

  const std::string& profile() const { return profile_; }
  // "" environment, "." metadata service, else the credentials file path.
  const std::string& source() const { return source_; }
  int64_t stamp() const { return stamp_.load(); }

 private:
  mutable std::mutex mutex_;     // the four key fields
  std::mutex refresh_mutex_;     // one refresh at a time: file reads, fetches, stamp
  std::string access_key_id_;
  std::string secret_access_key_;
  std::string session_token_;
  std::string region_;
  std::string profile_;
  std::string source_;
  std::atomic<int64_t> stamp_{0};
};

// The process record, made on first use (throws like the constructor; the
// next call tries again).
AWSCredentials* getAWSCredentials();

// 0 read, 1 unchanged (not read), -1 failure. With a stamp the file is read
// only when its modification time moved past it (and at most every 300 s).
int readAWSConfigFile(const std::string& path, const std::string& section,
                      std::map<std::string, std::string>& settings, int64_t* stamp = nullptr);
// 0 fetched, 1 not due (more than 299 s left before expiry), -1 failure.
int fetchInstanceCredentials(std::map<std::string, std::string>& settings, int64_t& expiry);
// The client's request loop on the metadata client, without adding headers.
bool metadataRequest(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);
// "host" or "host:port" of the metadata service.
std::string instance_metadata_endpoint();
