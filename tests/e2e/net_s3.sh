#!/usr/bin/env bash
# S3 inputs against a loopback stand-in (QUORVANE_S3_ENDPOINT) that checks
# every AWS Signature Version 4 independently; credentials from the
# environment, the shared files and an instance-metadata stand-in
# (QUORVANE_IMDS_ENDPOINT).  Usage: net_s3.sh BAM_TOOL
source "$QV_SRC/tests/e2e/net/common.sh"
mkdir -p "$W/srv/bkt" "$W/home"
mv "$W/srv/reads.bam" "$W/srv/reads.bam.bai" "$W/srv/bkt/"
for v in AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN AWS_DEFAULT_REGION \
         AWS_CONFIG_FILE AWS_DEFAULT_PROFILE; do unset $v; done
export HOME=$W/home
# Nothing may fall through to the real metadata address.
export QUORVANE_IMDS_ENDPOINT=127.0.0.1:1

start s3 http_stand_in.py s3 "$W/srv" --key-id AKIDENV --secret envsecret
export QUORVANE_S3_ENDPOINT=http://127.0.0.1:$PORT
S3LOG=$W/s3.log

# 1. Keys from the environment; every request verified, Range never signed.
AWS_ACCESS_KEY_ID=AKIDENV AWS_SECRET_ACCESS_KEY=envsecret counts s3://bkt/reads.bam
grep -q REJECT "$S3LOG" && fail "signature rejected: $(grep REJECT "$S3LOG" | head -3)"
grep -q "^OK GET /bkt/reads.bam region=us-east-1 signed=host;x-amz-content-sha256;x-amz-date range=bytes=" "$S3LOG" ||
  fail "signed GET not seen: $(head -3 "$S3LOG")"
grep -q "^OK HEAD /bkt/reads.bam.bai" "$S3LOG" || fail "index not read through S3"
AWS_ACCESS_KEY_ID=AKIDENV AWS_SECRET_ACCESS_KEY=wrong refused s3://bkt/reads.bam "Permission denied"

# 2. Only the key id: the two messages, status 1.
rc=0
AWS_ACCESS_KEY_ID=AKIDENV "$TOOL" count s3://bkt/reads.bam chr1 > /dev/null 2> "$W/err.txt" || rc=$?
[ "$rc" = 1 ] || fail "only AWS_ACCESS_KEY_ID: status $rc"
grep -qF "Environment variable AWS_SECRET_ACCESS_KEY is not set" "$W/err.txt" || fail "$(cat "$W/err.txt")"
grep -qF "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set" "$W/err.txt" ||
  fail "$(cat "$W/err.txt")"

# 3. Shared files: keys from ~/.aws/credentials (comments, other sections),
# region from ~/.aws/config, AWS_CONFIG_FILE, then AWS_DEFAULT_REGION.
mkdir -p "$HOME/.aws"
cat > "$HOME/.aws/credentials" <<'CRED'
# test credentials
[other]
aws_access_key_id = NOTTHIS
[default]   # the profile in use
aws_access_key_id = AKIDENV   # key id
aws_secret_access_key = envsecret
region = ignored-region-1
CRED
printf '[default]\nregion = eu-central-1 # home config\n' > "$HOME/.aws/config"
printf '[default]\nregion=ap-northeast-2\n' > "$W/config"
: > "$S3LOG"
counts s3://bkt/reads.bam
grep -q "region=eu-central-1" "$S3LOG" || fail "region from ~/.aws/config: $(head -1 "$S3LOG")"
: > "$S3LOG"
AWS_CONFIG_FILE=$W/config counts s3://bkt/reads.bam
grep -q "region=ap-northeast-2" "$S3LOG" || fail "region from AWS_CONFIG_FILE"
: > "$S3LOG"
AWS_CONFIG_FILE=$W/config AWS_DEFAULT_REGION=us-west-1 counts s3://bkt/reads.bam
grep -q "region=us-west-1" "$S3LOG" || fail "AWS_DEFAULT_REGION precedence"
AWS_CONFIG_FILE=$W/none refused s3://bkt/reads.bam "Failed to load from AWS_CONFIG_FILE $W/none"
rm -rf "$HOME/.aws"

# 4. Instance metadata: role, temporary keys with a token, region from the zone.
start s3tok http_stand_in.py s3 "$W/srv" --key-id ASIAMETA --secret metasecret --token metatoken
export QUORVANE_S3_ENDPOINT=http://127.0.0.1:$PORT
start imds http_stand_in.py imds --key-id ASIAMETA --secret metasecret --token metatoken
QUORVANE_IMDS_ENDPOINT=127.0.0.1:$PORT counts s3://bkt/reads.bam
grep -q REJECT "$W/s3tok.log" && fail "metadata signature rejected: $(grep REJECT "$W/s3tok.log" | head -3)"
grep -q "region=eu-west-3 signed=host;x-amz-content-sha256;x-amz-date;x-amz-security-token" "$W/s3tok.log" ||
  fail "token or zone region: $(head -1 "$W/s3tok.log")"
# One fetch per process (three requests): the hour-long expiry needs no refetch.
fetches=$(grep -c "security-credentials/test-role" "$W/imds.log")
[ "$fetches" = 2 ] || fail "credentials fetched $fetches times for two processes"
refused s3://bkt/reads.bam "No aws credential configured"
AWS_ACCESS_KEY_ID=A AWS_SECRET_ACCESS_KEY=S refused s3://bkt "Invalid argument"
echo "net_s3: ok"
