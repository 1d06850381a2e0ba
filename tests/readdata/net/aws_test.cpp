#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "readdata/net/aws_credentials.h"
#include "readdata/net/aws_sigv4.h"
#include "readdata/net/net_test_server.h"
#include "test_tmp.h"

namespace {

// 2013-05-24T00:00:00Z
constexpr time_t kFixedTime = 1369353600;

HTTPRequest ranged_get() {
  HTTPRequest r;
  r.method = "get";
  r.scheme = "https";
  r.host = "examplebucket.s3.amazonaws.com";
  r.path = "/test.txt";
  r.headers["Range"] = "bytes=0-9";
  r.headers["Connection"] = "close";
  return r;
}

// Environment of one test: every AWS variable cleared, HOME a fresh
// directory, and the metadata service pointed at a closed loopback port so
// nothing leaves the machine.
class AwsEnv : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                          "AWS_DEFAULT_REGION", "AWS_CONFIG_FILE", "AWS_DEFAULT_PROFILE"})
      unsetenv(v);
    ASSERT_FALSE(scratch_.path().empty());
    home_ = scratch_.path();
    setenv("HOME", home_.c_str(), 1);
    setenv("QUORVANE_IMDS_ENDPOINT", "127.0.0.1:1", 1);
  }
  void TearDown() override { unsetenv("QUORVANE_IMDS_ENDPOINT"); }
  std::string write(const std::string& rel, const std::string& text) {
    std::string p = home_ + "/" + rel;
    mkdir((home_ + "/.aws").c_str(), 0700);
    std::ofstream(p) << text;
    return p;
  }
  qv_test::ScopedTempDir scratch_;
  std::string home_;
};

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Reference values from tests/e2e/net/sigv4_reference.py (Python hashlib/hmac).
TEST(SigV4, RangedGetMatchesIndependentSignature) {
  HTTPRequest r = ranged_get();
  SigV4Auth("s3", "us-east-1", "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "")
      .sign_at(r, kFixedTime);
  EXPECT_EQ(r.headers["Authorization"],
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=df548e2ce037944d03f3e68682813b093763996d597cf890ca3d9037fd231eb4");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.headers["X-Amz-Date"], "20130524T000000Z");
  EXPECT_EQ(r.headers["X-Amz-Content-SHA256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(r.headers["Content-Length"], "0");
  EXPECT_EQ(r.headers["Host"], "examplebucket.s3.amazonaws.com");
  EXPECT_EQ(r.headers.count("X-Amz-Security-Token"), 0u);
  EXPECT_EQ(r.headers["Range"], "bytes=0-9");

  HTTPRequest t = ranged_get();
  SigV4Auth("s3", "us-east-1", "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
            "FQoGZXIvYXdzEXAMPLETOKEN+/=")
      .sign_at(t, kFixedTime);
  EXPECT_EQ(t.headers["Authorization"],
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
            "Signature=2f18380a11dfced86e0bc9b8e979cd05d899c1599bbc6c92fc557d2f63f414fb");
  EXPECT_EQ(t.headers["X-Amz-Security-Token"], "FQoGZXIvYXdzEXAMPLETOKEN+/=");
}

TEST(SigV4, SignedHeaderSelection) {
  HTTPRequest r = ranged_get();
  r.headers["Content-Type"] = "  text/plain \t";
  r.headers["x-AMZ-Meta-Thing"] = "v";
  SigV4Auth("s3", "eu-west-1", "K", "S", "").sign_at(r, kFixedTime);
  const std::string& a = r.headers["Authorization"];
  EXPECT_NE(a.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-thing,"),
            std::string::npos)
      << a;
  EXPECT_EQ(r.headers["Content-Type"], "  text/plain \t");  // sent unchanged
  // Same second, same signature; another second, another one.
  HTTPRequest again = r;
  SigV4Auth("s3", "eu-west-1", "K", "S", "").sign_at(again, kFixedTime);
  EXPECT_EQ(again.headers["Authorization"], a);
  SigV4Auth("s3", "eu-west-1", "K", "S", "").sign_at(again, kFixedTime + 1);
  EXPECT_NE(again.headers["Authorization"], a);
}

TEST_F(AwsEnv, OnlyAccessKeyIdSet) {
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  write(".aws/credentials", "[default]\naws_access_key_id=FILE\naws_secret_access_key=FILE\n");
  testing::internal::CaptureStderr();
  std::string msg = message_of([] { AWSCredentials c; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Environment variable AWS_SECRET_ACCESS_KEY is not set");
  EXPECT_EQ(msg, "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
}

TEST_F(AwsEnv, EnvironmentKeys) {
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "SECRET", 1);
  AWSCredentials c;
  auto k = c.keys();
  EXPECT_EQ(k.access_key_id, "AKID");
  EXPECT_EQ(k.secret_access_key, "SECRET");
  EXPECT_EQ(k.session_token, "");
  EXPECT_EQ(k.region, "us-east-1");
  EXPECT_EQ(c.source(), "");
}

TEST_F(AwsEnv, FilesAndRegionPrecedence) {
  write(".aws/credentials",
        "# shared credentials\n[other]\naws_access_key_id = WRONG\n[ default ]  # the profile\n"
        "aws_access_key_id = FILEKEY   # trailing comment\naws_secret_access_key=FILESECRET\n"
        "region = ignored-1\n[Default]\naws_access_key_id = CASE\n");
  write(".aws/config", "[default]\n  region  =  ap-south-1  # comment\n");
  {
    AWSCredentials c;
    auto k = c.keys();
    EXPECT_EQ(k.access_key_id, "FILEKEY");
    EXPECT_EQ(k.secret_access_key, "FILESECRET");
    EXPECT_EQ(k.region, "ap-south-1");
    EXPECT_EQ(c.source(), home_ + "/.aws/credentials");
  }
  std::string cfg = write("other-config", "[default]\nregion=ca-central-1\n");
  setenv("AWS_CONFIG_FILE", cfg.c_str(), 1);
  EXPECT_EQ(AWSCredentials().keys().region, "ca-central-1");
  setenv("AWS_DEFAULT_REGION", "sa-east-1", 1);
  EXPECT_EQ(AWSCredentials().keys().region, "sa-east-1");
  unsetenv("AWS_DEFAULT_REGION");
  setenv("AWS_CONFIG_FILE", (home_ + "/missing").c_str(), 1);
  EXPECT_EQ(message_of([] { AWSCredentials c; }), "Failed to load from AWS_CONFIG_FILE " + home_ + "/missing");
  unsetenv("AWS_CONFIG_FILE");
  // A malformed line in the profile's section: the metadata service is asked
  // next (closed port here), so nothing is configured.
  write(".aws/credentials", "[default]\nthis line has no equals sign\n");
  EXPECT_EQ(message_of([] { AWSCredentials c; }), "No aws credential configured");
}

TEST_F(AwsEnv, ConfigFileReader) {
  std::string p = write("cfg", "junk outside any section\n[a]\nk = v\n[b]\nbad\n[a]\nk = w\nq=\"x\"\n");
  std::map<std::string, std::string> m;
  EXPECT_EQ(readAWSConfigFile(p, "a", m), 0);
  EXPECT_EQ(m["k"], "w");
  EXPECT_EQ(m["q"], "\"x\"");
  EXPECT_EQ(readAWSConfigFile(p, "b", m), -1);
  EXPECT_EQ(readAWSConfigFile(home_ + "/none", "a", m), -1);
  // With a stamp: nothing is read again within 300 s.
  int64_t stamp = time(nullptr) - 10;
  EXPECT_EQ(readAWSConfigFile(p, "a", m, &stamp), 1);
  stamp = 0;
  EXPECT_EQ(readAWSConfigFile(p, "a", m, &stamp), 0);
  EXPECT_GT(stamp, 0);
}

TEST_F(AwsEnv, InstanceMetadata) {
  int64_t expires_in = 3600;
  TestServer imds([&](const TestRequest& r) {
    const std::string prefix = "/latest/meta-data/iam/security-credentials/";
    if (r.target == prefix) return TestServer::reply(200, "role-x\n");
    if (r.target == prefix + "role-x") {
      time_t when = time(nullptr) + expires_in;
      struct tm t;
      gmtime_r(&when, &t);
      char exp[32];
      strftime(exp, sizeof exp, "%Y-%m-%dT%H:%M:%SZ", &t);
      return TestServer::reply(200, std::string("{\n  \"Code\" : \"Success\",\n  \"AccessKeyId\" : \"ASIA1\",\n"
                                                "  \"SecretAccessKey\" : \"S1\",\n  \"Token\" : \"T1\",\n"
                                                "  \"Expiration\" : \"") + exp + "\"\n}\n");
    }
    if (r.target == "/latest/meta-data/placement/availability-zone")
      return TestServer::reply(200, "us-west-2b");
    return TestServer::reply(404, "");
  });
  setenv("QUORVANE_IMDS_ENDPOINT", ("127.0.0.1:" + std::to_string(imds.port())).c_str(), 1);
  AWSCredentials c;
  auto k = c.keys();
  EXPECT_EQ(c.source(), ".");
  EXPECT_EQ(k.access_key_id, "ASIA1");
  EXPECT_EQ(k.secret_access_key, "S1");
  EXPECT_EQ(k.session_token, "T1");
  EXPECT_EQ(k.region, "us-west-2");
  EXPECT_EQ(imds.requests().size(), 3u);
  EXPECT_NEAR(c.stamp(), time(nullptr) + 3600, 5);
  // An hour left: no refetch.
  EXPECT_TRUE(c.refresh());
  EXPECT_EQ(imds.requests().size(), 3u);

  // Credentials that expire in 200 s are fetched again on every refresh.
  expires_in = 200;
  AWSCredentials shortlived;
  EXPECT_EQ(imds.requests().size(), 6u);
  EXPECT_TRUE(shortlived.refresh());
  EXPECT_EQ(imds.requests().size(), 9u);
  // A signer over them carries the token and the region in its scope.
  HTTPRequest r = ranged_get();
  AWSAuth(&shortlived, "s3").sign(r);
  EXPECT_EQ(r.headers["X-Amz-Security-Token"], "T1");
  EXPECT_NE(r.headers["Authorization"].find("/us-west-2/s3/aws4_request"), std::string::npos);
}

TEST(AwsRecord, SameRecordForConcurrentCallers) {
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "SECRET", 1);
  AWSCredentials* seen[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = getAWSCredentials(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
}

}  // namespace
